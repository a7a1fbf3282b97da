/*
 * Runs a file's whole journey between two scratch directories: SystemA queues files and runs the
 * sender, and SystemB runs the receiver on the packet bytes A produced. A test goes through
 * queue(), send(), packets(), receive() and inbound() in that order, then hands the result to
 * same_files().
 */
#include "systems.h"

namespace rt {

SystemA::SystemA()
{
    th::write_file(dir / "morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\nnet2/\r\nnet3/\r\n");
    th::make_dir(dir / "spool");
    th::make_dir(dir / "net2");
    th::write_file(dir / "net1/callout.net", "");
    th::write_file(dir / "net3/callout.net", "");
}

void SystemA::queue(const std::string &msg, const std::string &path, const std::string &bytes,
                    int16_t net, int16_t node)
{
    th::write_file(dir / path, bytes);
    th::write_file(dir / ("spool/" + msg), th::fido_header(path, net, node, 77));
}

void SystemA::send() const
{
    th::RunResult r = th::run(th::morvsnd_exe(), {}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // The exit status alone is not enough: a message kept for the next run shows only in the log's
    // wording.
    ASSERT_EQ(th::read_file(dir / "morvsnd.log").find(" kept "), std::string::npos)
        << th::read_file(dir / "morvsnd.log");
}

std::string SystemA::packets(int net) const
{
    return th::read_file(dir / ("net" + std::to_string(net) + "/p59.net"));
}

SystemB::SystemB()
{
    th::write_file(dir / "morvsnd.cfg", "inbound/\r\nspool/\r\n");
    th::write_file(dir / "data/networks.dat", th::networks_dat({"LeagueNet", "GameNet"}));
    th::make_dir(dir / "inbound");
}

void SystemB::receive(const std::string &packets, int netnum) const
{
    // Stops before the receiver runs, so that a sender that wrote nothing is not mistaken for a
    // receiving failure.
    ASSERT_FALSE(packets.empty());
    th::write_file(dir / "temp59.net", packets);
    th::RunResult r =
        th::run(th::morvrcv_exe(), {"temp59.net", "." + std::to_string(netnum)}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << th::read_file(dir / "morvrcv.log");
}

Files SystemB::inbound() const
{
    Files got;
    for (const std::string &name : th::list_dir(dir / "inbound"))
        got[name] = th::read_file(dir / ("inbound/" + name));
    return got;
}

::testing::AssertionResult same_files(const Files &got, const Files &want)
{
    for (const auto &w : want) {
        auto g = got.find(w.first);
        if (g == got.end())
            return ::testing::AssertionFailure() << w.first << " did not arrive";
        if (g->second != w.second)
            return ::testing::AssertionFailure()
                   << w.first << " arrived with " << g->second.size()
                   << " bytes that differ from the " << w.second.size() << " sent";
    }
    // The loop above looks only for wanted names, so extra arrivals need this second pass.
    for (const auto &g : got)
        if (!want.count(g.first))
            return ::testing::AssertionFailure() << g.first << " arrived but was not sent";
    return ::testing::AssertionSuccess();
}

} // namespace rt
