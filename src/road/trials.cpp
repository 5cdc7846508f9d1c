/*
 * Keeps a list of past conversions as lines of six tab-separated fields, worked on in memory
 * between reading and writing. load comes first: it sets the path and the data directory that
 * later calls store and compare, and drops what was held before. noteConverted adds or replaces a
 * record, while checkConverted reports a matching one and removes it. Both only mark the list as
 * changed; save puts it on disk.
 */
#include "road/trials.h"

#include "base/log.h"
#include "platform/durable_append.h"
#include "platform/files.h"
#include "util/ftp_types.h"
#include "util/helpers.h"

namespace {


// Empty fields are kept, so there is one field more than there are tabs: "a\t\tb" gives "a", ""
// and "b". load counts on this.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t end = line.find('\t', at);
    fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return fields;
    at = end + 1;
  }
}

// A field of a line: no tab or line end may split it.
std::string clean(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string dayNames(const JournalEntry& entry) {
  std::string days;
  for (const DayFileMark& d : entry.days) days += (days.empty() ? "" : ", ") + d.name;
  return days;
}

}  // namespace

void Trials::load(const std::string& file, const std::string& dataDir,
                  const std::string& exchange, const std::string& former) {
  path_ = file;
  dataDir_ = clean(dataDir);
  trials_.clear();
  changed_ = false;
  std::string text;
  if (path_.empty() || localPathKind(path_) != PathKind::regularFile ||
      !readWholeFile(path_, text)) {
    return;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short is no trial
    std::vector<std::string> f = splitTabs(text.substr(at, end - at));
    // A line with another number of fields is passed over, and is gone from the file once save
    // rewrites it.
    if (f.size() == 6) trials_.push_back(Trial{f[0], f[1], f[2], f[3], f[4], f[5]});
    at = end + 1;
  }
  unsigned takenOver = 0;
  for (Trial& t : trials_) {
    // Covers records of every data directory in the file, not just dataDir_.
    if (!former.empty() && !exchange.empty() && t.exchange == former) {
      t.exchange = clean(exchange);
      ++takenOver;
    }
  }
  if (takenOver > 0) {
    changed_ = true;
    logNote("Записи о проверках в режиме v прежних адреса и пользователя этой копии программы "
            "взяты как свои: %u\n",
            takenOver);
  }
}

void Trials::noteConverted(const JournalEntry& entry) {
  if (path_.empty()) return;
  Trial trial{dataDir_, clean(entry.exchange), clean(entry.name),
              std::to_string(entry.listedSize), clean(entry.listedTime), clean(dayNames(entry))};
  // Directory, exchange and name make the key: converting the file again replaces its size, stamp
  // and day list.
  for (Trial& t : trials_) {
    if (t.dataDir == trial.dataDir && t.exchange == trial.exchange && t.name == trial.name) {
      t = trial;
      changed_ = true;
      return;
    }
  }
  trials_.push_back(trial);
  changed_ = true;
}

void Trials::checkConverted(const JournalEntry& entry) {
  for (size_t i = 0; i < trials_.size(); ++i) {
    const Trial& t = trials_[i];
    if (t.dataDir != dataDir_ || t.exchange != entry.exchange || t.name != entry.name ||
        t.size != std::to_string(entry.listedSize) ||
        !stampsAgree(t.stamp, entry.listedTime)) {
      continue;
    }
    logLine(
        "Файл '%s' уже был преобразован в режиме v в эту папку: его звонки теперь дважды "
        "в файлах суток %s\n",
        shownText(entry.name).c_str(), t.days.c_str());
    // t refers into the vector, so its days are logged before the erase, and the loop ends here.
    trials_.erase(trials_.begin() + static_cast<long>(i));
    changed_ = true;
    return;
  }
}

bool Trials::save() {
  if (!changed_ || path_.empty()) return true;
  if (trials_.empty()) {
    deleteFile(path_);
    return true;
  }
  std::string text;
  for (const Trial& t : trials_) {
    text += t.dataDir + '\t' + t.exchange + '\t' + t.name + '\t' + t.size + '\t' + t.stamp + '\t' + t.days + '\n';
  }
  // The old list stays in place until the new one is written in full and closed.
  std::string fresh = path_ + ".new";
  DurableAppendFile out;
  bool written = out.open(fresh, false, true) && out.append(text.data(), text.size());
  out.close();
  if (!written || !replaceFile(fresh, path_)) {
    deleteFile(fresh);
    // Without it, a later run of mode a or e cannot warn of the trial's lines.
    logLine("Файл проб режима v '%s' не записан: повторное преобразование не будет замечено\n",
            path_.c_str());
    return false;
  }
  return true;
}
