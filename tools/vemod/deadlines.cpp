/*
 * Keeps the same deadlines in two containers, a map from key to time and a set ordered by time, so
 * that neither a lookup by key nor finding the earliest needs a scan. Each change has to touch
 * both.
 */
#include "deadlines.hpp"

namespace vemod {

void Deadlines::set(Due kind, const std::string& name, std::int64_t when) {
  Key key{kind, name};
  const auto it = when_.find(key);
  if (it != when_.end()) {
    // The set entry is found through its old time, so it goes before it->second is overwritten.
    by_time_.erase({it->second, key});
    if (when < 0) {
      when_.erase(it);
      return;
    }
    it->second = when;
  } else {
    if (when < 0) return;
    when_.emplace(key, when);
  }
  by_time_.emplace(when, std::move(key));
}

std::int64_t Deadlines::get(Due kind, const std::string& name) const {
  const auto it = when_.find({kind, name});
  return it == when_.end() ? -1 : it->second;
}

void Deadlines::forget(const std::string& name) {
  for (const Due kind : {Due::kRestart, Due::kReset, Due::kStopGrace, Due::kStopGone,
                         Due::kLeftovers, Due::kHistory})
    clear(kind, name);
}

std::int64_t Deadlines::earliest() const { return by_time_.empty() ? -1 : by_time_.begin()->first; }

std::vector<Deadlines::Key> Deadlines::take_due(std::int64_t now) {
  std::vector<Key> due;
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    auto node = by_time_.extract(by_time_.begin());
    // Erased while the key is whole: the next line moves its name out.
    when_.erase(node.value().second);
    due.push_back(std::move(node.value().second));
  }
  return due;
}

} // namespace vemod
