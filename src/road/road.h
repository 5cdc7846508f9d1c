// The road of a call-data file: every call of a file the exchange holds (or,
// in mode l, of a file of the data directory) reaches its day file exactly
// once, whatever stops the program. One state machine carries every file, a
// file on its own as a group of files, a run's new files as the unfinished
// ones of a stopped run: a run begins by resuming each unfinished file from
// the state the journal (road/journal.h) shows it in, and only then lists
// the exchange. docs/road.md draws the same machine.
//
// The states, the record that enters each, and what is on stable storage
// before the step out of it begins:
//
//   taken        `taken`: name, mode, listed size. Durable before the
//                transfer begins. Out: the copy comes whole -> fetched; a
//                stop here: copy and side file removed -> finished (the
//                exchange still has the file; the listing takes it again).
//   fetched      `fetched`: the copy's gzip CRC-32 and length. Out: the
//                day files are measured (a half line cut first) -> appending.
//                Resumed: converted once if the copy is still the recorded
//                one, else finished (the operator's: error 80). Mode v,
//                never deleting, drops the copy and takes the file again.
//   appending    `appending`: each day file's size before the appends.
//                Durable before the first byte is appended. Out: the lines
//                synced -> durable; a stop: the day files are cut back to
//                those sizes (`undone`) -> fetched.
//   durable      `durable`: every line is in its day file on stable
//                storage; the file is never converted again. Out (modes a,
//                e): the listing still shows it as taken, DELE, a listing no
//                longer shows it -> remote-gone. Mode v stays on the exchange.
//   remote-gone  `remote-gone`: the file is seen gone (or replaced) on the
//                exchange. Out: the local copy deleted (unless /n) -> local-gone.
//   local-gone   `local-gone`: the local copy is deleted -> finished.
//   finished     `finished`: nothing is left to do; compaction drops it.
//   local-begun  mode l, instead of taken and fetched: the operator's file is
//                about to be converted; its appends go as above, and a stop
//                leaves them cut back and the entry finished (mode l converts
//                its files again on every run).
//
// A damaged file (not unpacked, not decoded) leaves the road from fetched:
// its copy is kept in the data directory's folder "damaged" and the file
// stays on the exchange; later runs do not take it again while the listing
// shows it unchanged.
//
// Groups: the files of one listing go their road in groups (group_bounds.h:
// 256 files or 16 MiB listed, or half of a larger backlog): the records of
// one step of a group share one sync (a JournalBatch), their day files are
// opened and synced once in all, and the checks around their deletions are
// one listing before and one after. A file of 8 MiB of content or more goes
// on its own, its lines appended in pieces as it unpacks: each day file is
// in the `appending` record before its first piece, and a fault only the
// end shows cuts every piece back (`undone`) before the copy is kept.
#pragma once

#include <string>

#include "calldata/convert.h"
#include "road/exchange.h"
#include "road/journal.h"

struct DownloadSettings {
  ConversionSettings conversion;
  std::string exchange;         // the configured exchange (exchangeIdentity)
  bool deleteRemote = false;    // modes a and e
  bool deleteLocal = true;      // without /n
  bool overwriteLocal = false;  // /o
  char mode = 'a';
};

// Resumes the data directory's unfinished files, then takes every call-data
// file the exchange's data directory lists (its current directory) the whole
// road.
FilesTally takeExchangeFiles(Exchange& exchange, const DownloadSettings& settings);
