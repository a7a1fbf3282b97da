// The names of the files the programs look for, make and keep, in one
// place: the programs, morvutil and the tests all spell them from here.
#ifndef MORV_COMMON_FILE_NAMES_H
#define MORV_COMMON_FILE_NAMES_H

// Both programs' configuration, in the BBS main directory.
constexpr char CONFIG_FILE[] = "morvsnd.cfg";
// The sender's run log, in the BBS main directory; its lock keeps two
// senders (and morvutil queue) apart.
constexpr char SENDER_LOG_FILE[] = "morvsnd.log";
// The network software's alias list, in the BBS main directory.
constexpr char ALIAS_FILE[] = "alias.net";
// The network software's file in a network directory that is connected.
constexpr char CALLOUT_FILE[] = "callout.net";
// The network software's outbound packet file, in a network directory.
constexpr char PACKET_FILE[] = "p59.net";
// The network software's busy file, in a network directory while it runs.
constexpr char BUSY_FILE[] = "network1.bsy";
// The sender's record of a run that was stopped while appending, in a
// network directory.
constexpr char SEND_RECORD_FILE[] = "morvsnd.rec";
// The sender's probe, made and deleted in the spool directory before
// anything is sent. Its dot name is no DOS name: no listing holds it.
constexpr char SPOOL_PROBE_FILE[] = ".morvsnd.tst";
// The sender's scratch listing of the spool directory, in the BBS main
// directory. Its dot name is no DOS name, so no game's file takes it.
constexpr char SPOOL_LIST_FILE[] = ".morvsnd.lst";
// The game's stored-message headers in the spool directory, each queueing
// a file.
constexpr char HEADER_PATTERN[] = "*.msg";

#endif
