// What the road takes from the command line and the configuration.
#pragma once

#include <chrono>
#include <string>

#include "calldata/convert.h"

// A new file is taken only when two listings this far apart show it with the
// same size and date and time: the exchange may write its files in place,
// and one it has not changed for this long is taken as complete. It is the
// delay a run with new files waits between its two listings.
constexpr std::chrono::milliseconds kSettleInterval{2000};

struct DownloadSettings {
  ConversionSettings conversion;
  std::string exchange;         // the configured exchange: the copy's identity
  std::string formerExchange;   // what its entries carried before it had one; empty: none
  bool deleteRemote = false;    // modes a and e
  bool deleteLocal = true;      // without /n
  bool overwriteLocal = false;  // /o
  char mode = 'a';
  std::string trialsFile;  // what mode v converted where, beside the program; empty: not kept
  std::chrono::milliseconds settleInterval = kSettleInterval;
};
