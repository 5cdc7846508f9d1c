// The road of a call-data file: every call of a file the exchange holds (or,
// in mode l, of a file of the data directory) reaches its day file exactly
// once, whatever stops the program. One state machine carries every file, a
// file on its own as a group of files, a run's new files as the unfinished
// ones of a stopped run: a run begins by resuming each unfinished file from
// the state the journal (road/journal.h) shows it in, and only then lists
// the exchange. docs/road.md draws the same machine.
//
// Each file of the journal stands in one RoadState (road/journal.h, which
// holds the table of transitions; a record the table does not allow is
// refused and stops the journal for the run). The states, and what is on
// stable storage before the step out of each begins:
//
//   taken        `taken`: id, name, mode, listed size and time, exchange,
//                the copy's name (the program's own: ".vk4820-<id>.copy").
//                Durable before the transfer begins. Out: the copy comes
//                whole -> fetched; a stop: copy and side files removed ->
//                finished (the exchange still has the file).
//   fetched      `fetched`: the copy's gzip CRC-32 and length. Out: the day
//                files measured (a half line cut first) -> appending.
//                The copy itself is not synced. Resumed: converted
//                once if the copy is still the recorded one and reads
//                through to its CRC-32 and length, else the copy is removed
//                and the entry finished (the listing takes the file again). Mode v,
//                never deleting, drops the copy and takes the file again.
//   appending    `appending`: each day file's size before the appends and at
//                most after them. Durable before the first byte is appended.
//                Out: the lines synced -> durable; a stop: cut back to the
//                sizes before (`undone`) -> fetched. A day file longer than
//                its bound after holds other files' lines: never cut.
//   durable      `durable`: every line is in its day file on stable storage;
//                the file is never converted again; with it, the count of
//                its call records and their CRC-32. Out (modes a, e): a
//                listing still shows it as taken (name, size, and date and
//                time at the precision both listings show), SIZE right
//                before DELE still its size, DELE, a listing no longer shows
//                it -> remote-gone; changed since it was taken -> changed.
//                Mode v stays on the exchange.
//   changed      not deleted; what it converted is kept until a later take of
//                the name is durable: that take converts only the records
//                after those (the whole file when it does not begin with them).
//   remote-gone  the file is seen gone. Out: the local copy
//                deleted (unless /n: it takes the file's name) -> local-gone.
//   local-gone   the local copy is deleted -> finished.
//   finished     nothing is left to do; compaction drops it.
//   local-begun  mode l, instead of taken and fetched: the operator's file is
//                about to be converted; its appends go as above, and a stop
//                leaves them cut back and the entry finished.
//
// A step that fails leaves its entry where it was: a copy that cannot be
// removed, appends that cannot be cut back, a journal record that cannot be
// written. The run ends with failures and the next run tries the step again.
// A journal that cannot be read, or holds a damaged record before its last
// line, stops the road: nothing is taken, converted or deleted until the
// operator acts. Every run first takes back the interrupted appends of every
// entry (any exchange's: the day files are the directory's), then goes on
// with the entries of its own exchange only.
//
// A damaged file (not unpacked, not decoded) leaves the road from fetched:
// its copy is kept in the data directory's folder "damaged" (with the
// exchange it came from) and the file stays on the exchange; later runs of
// that exchange do not take it again while the listing shows it unchanged.
//
// The exchange may write its files in place: a new file is taken only when a
// second listing, kSettleInterval after the run's, shows it unchanged. A copy
// that still unpacks as a partial gzip file does (unpack.h) is given back
// while the exchange's file changes; unchanged, it is left for one more run,
// and kept as damaged (cut short) only when that run finds it so again.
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

#include "calldata/convert.h"
#include "road/download_settings.h"
#include "road/exchange.h"

// Resumes the data directory's unfinished files, then takes every call-data
// file the exchange's data directory lists (its current directory) the whole
// road.
FilesTally takeExchangeFiles(Exchange& exchange, const DownloadSettings& settings);
