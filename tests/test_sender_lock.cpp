// The sender's lock on its run log, which keeps a second sender (and
// morvutil queue and recover) out: when it cannot be taken, the run sends
// nothing and touches nothing but the log, whatever the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MORVSND/morvsnd.h"
#include "MORVUTIL/morvutil.h"
#include "builders.h"
#include "harness.h"
#include "host_wrapper.h"
#include "mem_host.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A host over the one held in memory whose locks on morvsnd.log fail
// with `error`.
class NoLogLock : public hw::HostWrapper {
  public:
    NoLogLock(host::Host &inner, host::Status error) : HostWrapper(inner), error_(error) {}
    host::Status open_own(const std::string &path, host::Open mode, host::File **out) override
    {
        host::Status st = inner().open_own(path, mode, out);
        if (st.ok() && path.size() >= 11 && path.compare(path.size() - 11, 11, "morvsnd.log") == 0)
            log_ = *out;
        return st;
    }
    host::Status lock(host::File *f) override { return f == log_ ? error_ : inner().lock(f); }

  private:
    host::Status error_;
    host::File *log_ = nullptr;
};

TEST(SenderLock, ALockNotTakenSendsNothing)
{
    struct Case {
        const char *name;
        host::Status error;
        SndResult result;
        const char *console; // the console's line
        bool logged;         // said in the run log too
    };
    const Case cases[] = {
        {"another sender holds it", host::Status::of(host::Error::Busy), SndResult::Busy,
         "Another morvsnd is running here (it holds morvsnd.log): nothing done.", false},
        {"the file system keeps no lock", host::Status::of(host::Error::Other, 37),
         SndResult::NoLog,
         "Unable to lock morvsnd.log, which keeps a second morvsnd out - nothing sent !", true},
        {"the host fails", host::Status::of(host::Error::Io), SndResult::NoLog,
         "Unable to lock morvsnd.log, which keeps a second morvsnd out - nothing sent !", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mh::MemHost m;
        NoLogLock refusing(m, c.error);
        m.put("morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
        m.make_dirs("inbound");
        m.put("net1/callout.net", "@7\r\n");
        m.put("spool/F.DAT", "queued");
        const std::string header = th::fido_header("spool/F.DAT", 1, 7, 1);
        m.put("spool/F.MSG", header);
        ::testing::internal::CaptureStdout();
        SndResult r = morvsnd_run(refusing);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << out;
        EXPECT_TRUE(has(out, c.console)) << out;
        EXPECT_EQ(has(m.get("morvsnd.log"), c.console), c.logged) << m.get("morvsnd.log");
        EXPECT_EQ(has(out, "reason: "), c.logged) << out;
        EXPECT_EQ(m.get("spool/F.DAT"), "queued");
        EXPECT_EQ(m.get("spool/F.MSG"), header);
        EXPECT_FALSE(m.exists("net1/p59.net"));
    }
}

// queue and recover --net, which change what a sender works on, refuse
// as a sender does when the lock cannot be taken: nothing of the spool or
// the packet file changes, and the console says why.
TEST(SenderLock, QueueAndRecoverDoNothingWithoutTheLock)
{
    struct Case {
        const char *name;
        std::vector<const char *> argv;
        const char *console;
    };
    const Case cases[] = {
        {"queue",
         {"morvutil", "queue", "outgoing/NEWS.DAT", "1", "7", "--from", "1"},
         "morvutil queue: unable to lock morvsnd.log, which keeps morvsnd out meanwhile - "
         "nothing queued !\n  reason: "},
        {"recover",
         {"morvutil", "recover", "net1/morv0001.bad", "--net", "1"},
         "morvutil recover: unable to lock morvsnd.log, which keeps morvsnd out meanwhile - "
         "nothing appended !\n  reason: "},
    };
    const host::Status errors[] = {host::Status::of(host::Error::Other, 37), // ENOLCK
                                   host::Status::of(host::Error::Io)};
    for (const Case &c : cases)
        for (const host::Status &error : errors) {
            SCOPED_TRACE(std::string(c.name) + ", the lock failing with " +
                         std::to_string(static_cast<int>(error.error)));
            mh::MemHost m;
            NoLogLock refusing(m, error);
            m.put("morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
            m.make_dirs("inbound");
            m.make_dirs("spool");
            m.put("net1/callout.net", "@7\r\n");
            m.put("net1/p59.net", th::packet("OLD.DAT", "queued before"));
            m.put("net1/morv0001.bad", th::packet("ONE.DAT", "set aside"));
            m.put("outgoing/NEWS.DAT", "news");
            m.put("morvsnd.log", "");
            const auto before = m.tree();
            ::testing::internal::CaptureStdout();
            int status = exit_status(
                morvutil_main(refusing, static_cast<int>(c.argv.size()), c.argv.data()));
            std::string out = ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(status, exit_status(UtilResult::HostError)) << out;
            EXPECT_TRUE(has(out, c.console)) << out;
            EXPECT_EQ(m.tree(), before) << out;
        }
}

} // namespace
