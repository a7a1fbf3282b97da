#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small input the target reads as it comes: packet files for
the receiver, `fn` fields for the bare-name rule, destination + alias list
for alias resolution, configuration files, and stored-message headers for
the sender. The inputs of the targets that run a program begin with a
fault choice of 4 bytes (fuzz_support.h): which host operation fails, and
how; most seeds fail none, a few fail one. Run it again after changing a seed here; it rewrites the
corpus directories whole.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def net_header(length, tosys=1, touser=1, fromsys=2, fromuser=1, main_type=27,
               minor_type=59, list_len=0, daten=0, method=0):
    return struct.pack("<HHHHHHHIIH", tosys, touser, fromsys, fromuser, main_type,
                       minor_type, list_len, daten, length & 0xFFFFFFFF, method)


def morvpkt(fn, size):
    return fn[:13].ljust(13, b"\0") + struct.pack("<i", size) + bytes(32)


def packet(fn, payload, length=None, size=None):
    size = len(payload) if size is None else size
    length = size + 49 if length is None else length
    return net_header(length) + morvpkt(fn, size) + payload


def sealed(pkt):
    """The packet with the checksum in its file record's reserved bytes."""
    crc = zlib.crc32(pkt[24:41] + pkt[73:])
    return pkt[:41] + b"MORVCRC1" + struct.pack("<I", crc) + bytes(20) + pkt[73:]


def flipped(data, at, bit=0):
    return data[:at] + bytes([data[at] ^ (1 << bit)]) + data[at + 1:]


def no_fault(data):
    return bytes(4) + data


def fault(op, error=1, flags=0):
    """A fault choice: operation `op` fails with NoSpace (0), Io (1) or TooBig (2)."""
    return struct.pack("<HBB", op, error, flags)


def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


def receiver_seeds():
    one = packet(b"GAME.DAT", b"league standings\r\n")
    return {
        "empty": b"",
        "short_tail": b"\x01" * 23,
        "one_packet": one,
        "two_packets": one + packet(b"SCORES.TXT", pattern(100)),
        "same_name_twice": packet(b"A.DAT", b"first") + packet(b"a.dat", b"second"),
        "replaces_earlier_file": packet(b"old.txt", b"new content"),
        "empty_payload": packet(b"EMPTY.DAT", b""),
        "sizes_512_513_1024": packet(b"S512", pattern(512)) + packet(b"S513", pattern(513))
        + packet(b"S1024", pattern(1024)),
        "negative_size": packet(b"NEG.DAT", b"", size=-5, length=44) + one,
        "size_length_mismatch": packet(b"BAD.DAT", pattern(10), length=100),
        "cut_in_payload": packet(b"CUT.DAT", pattern(300))[:-50],
        "cut_in_record": one + net_header(60) + morvpkt(b"X", 11)[:20],
        "header_only": net_header(49),
        "drive_and_dirs": packet(b"C:\\GAME\\X.DAT", b"x") + packet(b"../../etc/pw", b"y"),
        "absolute_path": packet(b"/etc/passwd", b"root"),
        "no_nul_in_name": packet(b"ABCDEFGHIJKLM", b"twelve bytes of name"),
        "dot_names": packet(b"GOOD.DAT", b"ok") + packet(b"dir/..", b"not a file"),
        "dot": packet(b".", b"not a file"),
        "empty_name": packet(b"", b"no name"),
        "ends_with_separator": packet(b"GAME\\", b"no name"),
        "temp_like_name": packet(b".morvrcv-1-1", b"looks like a temporary file"),
        "odd_bytes_in_name": packet(b"\x01\x7f\xff*?<>| .", b"odd"),
        # A name that holds the trailer's text, then a failure: the log must
        # still end with the failure.
        "name_like_the_trailer": packet(b"** Done ! **", b"x") + packet(b"dir/..", b"no file"),
        "huge_size_cut": packet(b"BIG.DAT", pattern(16), size=0x7FFFFFF0),
        "foreign_header_fields": net_header(49 + 3, main_type=1, minor_type=2, list_len=9,
                                            method=7, tosys=65535, fromsys=40000)
        + morvpkt(b"F.DAT", 3) + b"abc",
        # Damage with sound packets around it: the receiver resynchronises.
        "torn_then_whole": one + packet(b"TORN.DAT", pattern(300))[:120] + one,
        "torn_then_larger": one + packet(b"TORN.DAT", pattern(300))[:120]
        + packet(b"BIG.DAT", pattern(900)),
        "length_too_long": one + packet(b"LONG.DAT", pattern(100), size=110) + one,
        "length_shortened": one + packet(b"SHORT.DAT", pattern(60), size=100, length=109) + one,
        "garbage_between": one + pattern(40) + one,
        "no_file_between": one + packet(b".hidden", b"x") + packet(b"NEXT.DAT", b"y"),
        "nested_packet_file": packet(b"INNER.NET", one + one) + one,
        # A whole packet, then the next one torn as it was written.
        "torn_sender_header": one + packet(b"NEXT.DAT", pattern(50))[:30],
        "length_bit_flipped": one + packet(b"FLIP.DAT", pattern(100), length=149 ^ 0x100) + one,
        "two_stretches": one + pattern(40) + one + packet(b"E.DAT", b"e") + pattern(30) + one,
        "stray_byte": one + b"#" + one + one + one[:30],
        # A torn carried packet file, then packets appended behind the tear.
        "torn_carrier_then_appended": packet(b"OLD.NET", one + packet(b"B.DAT", pattern(200))
                                             + one)[:150] + one + packet(b"D.DAT", pattern(300)),
        "torn_carrier": packet(b"OLD.NET", packet(b"SCORES.DAT", b"old") + one)[:-5],
        # The checksum: matching, one bit off, confirming a packet that
        # garbage follows, and where packets resume after damage.
        "sealed": sealed(one) + sealed(packet(b"S.DAT", pattern(200))),
        "sealed_bit_flipped": flipped(sealed(one), 80) + one,
        "sealed_then_garbage": sealed(one) + b"xyz",
        "garbage_then_sealed": one + pattern(40) + sealed(one) + b"xyz",
        "sealed_length_flipped": sealed(packet(b"FLIP.DAT", pattern(100), length=149 ^ 0x100))
        + b"??",
    }


def bare_name_seeds():
    names = [b"GAME.DAT", b"C:GAME.DAT", b"C:\\LEAGUE\\X.DAT", b"../../etc/pw", b"a/b\\c:d",
             b"..", b".", b"", b"dir/..", b"dir/.", b"...", b"ABCDEFGHIJKLM",
             b"ABCDEFGHIJK/M", b"NAME\0/HIDDEN", b"trailing/", b":::::::::::::", b"\xff\x01abc"]
    return {"name_%02d" % i: n for i, n in enumerate(names)}


def alias_seeds():
    def seed(net, dest, text):
        return struct.pack("<hh", net, dest) + text

    return {
        "first_alias_connected": seed(2, 5, b"2/5,1/7,3/9\r\n"),
        "second_alias_used": seed(2, 5, b"2/5,2/7,3/9\r\n"),
        "second_line": seed(2, 5, b"2/5,2/1\r\n9/9,2/5,4/1,5/2\r\n"),
        "substring_match": seed(1, 5, b"11/5,3/3\r\n1/55,6/6\r\n21/50,10/10\r\n4/4,1/5\r\n"),
        "commas_and_slashes": seed(2, 5, b",,2/5,,, 5 / 7 ,6//8/9,3\r\n"),
        "trailing_comma": seed(2, 5, b"2/5,\r\n"),
        "head_field_only": seed(2, 5, b"2/5\r\n"),
        "bad_networks": seed(2, 5, b"2/5,0/1,11/2,-3/4,65537/5\r\n"),
        "long_line": seed(2, 5, b"2/5," + b"7/7," * 15 + b"1/99\r\n"),
        "long_numbers": seed(10, -32768, b"10/-32768,1/-1,+3/+4\r\n"),
        "ctrl_z": seed(2, 5, b"9/9\r\n\x1a2/5,1/1\r\n"),
        "no_line_end": seed(2, 5, b"2/5,8/8"),
        "nul_in_line": seed(2, 5, b"2/5\x00,1/1\r\n2/5,\x003/3\r\n"),
        "empty_list": seed(2, 5, b""),
    }


def config_seeds():
    line59 = b"d" * 58 + b"/"
    nets = b"".join(b"net%d\\\r\n" % n for n in range(1, 13))
    return {
        "empty": b"",
        "line1_only": b"INBOUND\\\r\n",
        "typical": b"INBOUND\\\r\nSPOOL\\\r\nNET1\\\r\nNET2\\\r\n",
        "line2_empty": b"INBOUND\\\r\n\r\nNET1\\\r\n",
        "line2_one_char": b"IN\r\nS",
        "line2_two_chars": b"IN\r\nSP",
        "twelve_networks": b"IN/\r\nSP/\r\n" + nets,
        "empty_after_tenth": b"IN/\r\nSP/\r\n" + b"".join(b"n%d/\r\n" % n for n in range(10)) + b"\r\n",
        "empty_network_line": b"IN/\r\nSP/\r\nn1/\r\n\r\nn3/\r\n",
        "line1_59_chars": line59 + b"\r\nSPOOL/\r\n",
        "line1_70_chars": b"x" * 70 + b"\r\nSPOOL/\r\nN1/\r\n",
        "network_59_chars": b"IN/\r\nSP/\r\n" + line59 + b"\r\nN2/\r\n",
        "lf_only": b"IN\nSP\nN1\n",
        "ctrl_z": b"IN/\r\nSP/\r\n\x1aN1/\r\n",
        "no_line_end": b"IN/\r\nSP/\r\nN1",
        "nul_bytes": b"I\x00N\r\n\x00SP\r\nN\x001\r\n",
        "carriage_returns": b"\r\r\rIN\r\r\n\rSP\r\n",
        "comment_on_top": b"# MORV\r\nIN/\r\nSP/\r\n",
        "comment_network": b"IN/\r\nSP/\r\n;N1/\r\nN2/\r\n",
        "drive_spool": b"IN\\\r\nC:\\BBS\\SPOOL\\\r\nN1\\\r\n",
        "line2_60_chars": b"IN/\r\n" + b"s" * 59 + b"/\r\nN1/\r\n",
        "last_line_59_no_end": b"IN/\r\nSP/\r\n" + b"n" * 59,
    }


def header(subject, dest_net, dest_node, org_node=7, size=190, attribute=0):
    h = bytearray(190)
    h[0:5] = b"GAME\0"
    h[36:42] = b"SYSOP\0"
    h[72:72 + len(subject)] = subject
    h[144:164] = b"01 Jan 26  12:00:00\0"
    struct.pack_into("<hhhhhhhhhhhhh", h, 164, 0, dest_node, org_node, 0, 0, dest_net,
                     0, 0, 0, 0, 0, attribute, 0)
    return bytes(h[:size]) if size <= 190 else bytes(h) + pattern(size - 190)


def header_seeds():
    overrun = b"spool/" + b"./" * 33 + b"DATA.TXT"  # no NUL in the subject field
    return {
        "connected_net1": header(b"spool/DATA.TXT", 1, 5),
        "connected_net4": header(b"SPOOL/data.txt", 4, 2),
        "alias_to_net4": header(b"spool/DATA.TXT", 2, 1),
        "alias_to_net1": header(b"spool/ZERO.DAT", 2, 5),
        "no_alias": header(b"spool/DATA.TXT", 2, 999),
        "net_not_defined": header(b"spool/DATA.TXT", 3, 1),
        "net_zero": header(b"spool/DATA.TXT", 0, 1),
        "net_eleven": header(b"spool/DATA.TXT", 11, 1),
        "net_negative": header(b"spool/DATA.TXT", -1, -1),
        "outside_file": header(b"outside/KEEP.DAT", 1, 3),
        "dotdot_path": header(b"spool/../outside/KEEP.DAT", 1, 3),
        "names_itself": header(b"spool/A.MSG", 1, 3),
        "missing_file": header(b"spool/NOPE.TXT", 1, 3),
        "names_directory": header(b"spool", 1, 3),
        "names_config": header(b"morvsnd.cfg", 1, 3),
        "names_log": header(b"morvsnd.log", 1, 3),
        "names_callout": header(b"net1/callout.net", 1, 3),
        "empty_subject": header(b"", 1, 3),
        "subject_no_nul": header(b"S" * 72, 1, 3),
        "short_header": header(b"spool/DATA.TXT", 1, 3, size=100),
        "short_in_subject": header(b"spool/DATA.TXT", 1, 3, size=80),
        "short_subject_overrun": header(overrun, 1, 3, size=189),
        "empty_header": b"",
        "long_message": header(b"spool/DATA.TXT", 1, 3, size=700),
        "attribute_bits": header(b"spool/DATA.TXT", 1, 3, attribute=-1),
        "big_node_numbers": header(b"spool/DATA.TXT", 1, -32768, org_node=-1),
        "backslash_subject": header(b"spool\\DATA.TXT", 1, 5),
        "drive_subject": header(b"C:\\BBS\\SPOOL\\DATA.TXT", 1, 5),
        "kept_any_case": header(b"Spool\\data.TXT", 3, 1),
        "bare_name_elsewhere": header(b"elsewhere/ZERO.DAT", 1, 5),
        "subject_ends_with_blank": header(b"spool/DATA.TXT ", 1, 5),
        "subject_ends_with_dots": header(b"SPOOL\\DATA.TXT. .", 1, 5),
        "kept_subject_ends_with_dot": header(b"spool/ZERO.DAT.", 3, 1),
    }


def spool_seeds():
    """Whole setups: morvsnd.cfg, alias.net and up to four headers, cut at =MORV=."""
    cfg = b"INBOUND\r\nSPOOL\r\nnet1/\r\nNET2\r\n\r\nnet4/\r\n"
    aliases = b"2/1,9/9,4/7\r\n2/2,2/5,1/12\r\n"

    def setup(*headers, config=cfg, alias=aliases):
        return b"=MORV=".join([config, alias] + list(headers))

    typical = setup(header(b"spool/DATA.TXT", 1, 5), header(b"SPOOL\\zero.dat", 4, 2),
                    header(b"spool/STRAY.BIN", 2, 1), header(b"spool/DATA.TXT", 1, 3, size=100))
    seeds = {
        "typical": typical,
        "same_file_twice": setup(header(b"spool/DATA.TXT", 1, 5), header(b"spool/data.txt", 4, 2)),
        "names_another_header": setup(header(b"spool/b.msg", 1, 5), header(b"spool/ZERO.DAT", 3, 1)),
        "names_the_packet_file": setup(header(b"net1/p59.net", 1, 5)),
        "names_a_dot_file": setup(header(b"spool/.GAME.TMP", 1, 5)),
        "names_a_directory": setup(header(b"spool/sub", 1, 5), header(b"spool/sub/INNER.DAT", 1, 6)),
        "kept_spares_by_bare_name": setup(header(b"elsewhere/STRAY.BIN", 3, 1),
                                          header(b"spool/DATA.TXT", 1, 5)),
        "not_whole_left": setup(header(b"spool/DATA.TXT", 1, 5), header(b"spool/ZERO.DAT", 1, 5, size=80)),
        # Being written, and perhaps naming the file the whole one sends.
        "not_whole_names_sent": setup(header(b"spool/DATA.TXT", 1, 5),
                                      header(b"spool/DATA.TXT", 1, 6, size=72 + 9)),
        "not_whole_subject_unended": setup(header(b"spool/DATA.TXT", 1, 5),
                                           header(b"spool/DATA.TXT", 1, 6, size=72 + 14)),
        "subject_ends_with_dot_and_blank": setup(header(b"spool/DATA.TXT .", 1, 5),
                                                 header(b"SPOOL./ZERO.DAT ", 3, 1)),
        "spool_outside": setup(header(b"outside/KEEP.DAT", 1, 5),
                               config=b"INBOUND\r\noutside\\\r\nnet1/\r\n"),
        "spool_is_network": setup(header(b"spool/DATA.TXT", 1, 5), config=b"IN\r\nnet1/\r\nnet1/\r\n"),
        "spool_is_main": setup(header(b"DATA.TXT", 1, 5), config=b"IN\r\n.\r\nnet1/\r\n"),
        "network_is_main": setup(header(b"spool/DATA.TXT", 1, 5), config=b"IN\r\nspool/\r\n\r\n"),
        "empty_config": setup(header(b"spool/DATA.TXT", 1, 5), config=b""),
        "thirteen_lines": setup(header(b"spool/DATA.TXT", 10, 5),
                                config=b"IN\r\nSPOOL\r\n" + b"net1/\r\n" * 10 + b"net4/\r\n"),
        "no_alias_list": b"=MORV=".join([cfg]),
        "config_only": cfg,
    }
    out = {name: no_fault(data) for name, data in seeds.items()}
    out.update({
        "fault_early": fault(30) + typical,
        "fault_in_sending": fault(120, 0, 1) + typical,
        "fault_removes_stay_failing": fault(100, 1, 2 | (14 << 2)) + typical,
        "fault_renames_stay_failing": fault(60, 2, 2 | (15 << 2)) + typical,
    })
    return out


def main():
    receiver = {name: no_fault(data) for name, data in receiver_seeds().items()}
    two = receiver_seeds()["two_packets"]
    receiver.update({
        "fault_early": fault(3) + two,
        "fault_in_delivery": fault(40, 0, 1) + two,
        "fault_late": fault(60, 1) + receiver_seeds()["torn_then_whole"],
        "fault_writes_stay_failing": fault(30, 0, 2 | (2 << 2)) + two,
    })
    headers = {name: no_fault(data) for name, data in header_seeds().items()}
    sent = header_seeds()["connected_net1"]
    headers.update({
        "fault_early": fault(5) + sent,
        "fault_in_append": fault(45, 0, 1) + sent,
        "fault_late": fault(70, 1) + sent,
    })
    sets = {
        "fuzz_receiver": receiver,
        "fuzz_bare_name": bare_name_seeds(),
        "fuzz_alias": alias_seeds(),
        "fuzz_config": config_seeds(),
        "fuzz_header": headers,
        "fuzz_spool": spool_seeds(),
    }
    for target, seeds in sets.items():
        out = os.path.join(CORPUS, target)
        os.makedirs(out, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
        print("%-16s %3d seeds" % (target, len(seeds)))


if __name__ == "__main__":
    main()
