#include "service/kept_scripts.h"

#include <algorithm>
#include <utility>

#include "platform/secure_zero.h"

namespace velmora {

namespace {

// Hands `from`'s text to `to` and wipes what either leaves behind: a short text lives inside
// the string object itself, where a move would copy it and leave the original in place.
void handOver(DownloadedScript& from, DownloadedScript& to) {
  wipe(to.text);
  to.text.swap(from.text);
  wipe(from.text);
  to.downloaded = from.downloaded;
}

}  // namespace

KeptScripts::KeptScripts(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {
  // Room for one more than the limit, so that entries are never moved to a larger block.
  entries_.reserve(kMaxKeptScripts + 1);
  expirer_ = std::thread([this] { expireLoop(); });
}

KeptScripts::~KeptScripts() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  expirer_.join();
  clear();
}

KeptScripts::Claim KeptScripts::claim(const std::string& link, DownloadedScript& script) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(running_.begin(), running_.end(), link) != running_.end())
    return Claim::kBusy;
  running_.push_back(link);
  wipeExpired(Clock::now());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].link == link) {
      handOver(entries_[i].script, script);
      erase(i);
      return Claim::kKept;
    }
  }
  return Claim::kNone;
}

void KeptScripts::release(const std::string& link) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(running_.begin(), running_.end(), link);
  if (it == running_.end())
    return;
  it->swap(running_.back());
  wipe(running_.back());
  running_.pop_back();
}

bool KeptScripts::keep(const std::string& link, DownloadedScript& script) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  if (now >= script.downloaded + lifetime_) {
    wipe(script.text);
    return false;
  }
  wipeExpired(now);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].link == link) {
      erase(i);
      break;
    }
  }
  if (entries_.size() == kMaxKeptScripts) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.script.downloaded < b.script.downloaded;
    });
    erase(static_cast<std::size_t>(oldest - entries_.begin()));
  }
  entries_.push_back(Entry{link, {}});
  handOver(script, entries_.back().script);
  changed_.notify_all();
  return true;
}

void KeptScripts::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!entries_.empty())
    erase(entries_.size() - 1);
}

std::size_t KeptScripts::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void KeptScripts::wipeExpired(Clock::time_point now) {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (now >= entries_[i].script.downloaded + lifetime_)
      erase(i);
  }
}

void KeptScripts::erase(std::size_t i) {
  // The link is the key to the script at the service, so it goes the same way.
  // Swapped to the end rather than shifted down: moving a short text copies it and leaves the
  // original behind.
  Entry& last = entries_.back();
  entries_[i].link.swap(last.link);
  entries_[i].script.text.swap(last.script.text);
  std::swap(entries_[i].script.downloaded, last.script.downloaded);
  wipe(entries_.back().link);
  wipe(entries_.back().script.text);
  entries_.pop_back();
}

void KeptScripts::expireLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    wipeExpired(Clock::now());
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point next = Clock::time_point::max();
    for (const Entry& e : entries_)
      next = std::min(next, e.script.downloaded + lifetime_);
    changed_.wait_until(lock, next);
  }
}

}  // namespace velmora
