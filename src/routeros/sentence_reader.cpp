#include "routeros/sentence_reader.h"

#include <algorithm>
#include <optional>

namespace velmora::routeros {

namespace {

// What holding a word or a sentence costs beyond its bytes: the string object, its place in the
// vectors with their growth's slack, and the allocator's bookkeeping.
constexpr size_t kHeldPerWord = 64;
constexpr size_t kHeldPerSentence = 64;

}  // namespace

size_t heldBy(const Sentence& sentence) {
  size_t held = kHeldPerSentence;
  for (const auto& word : sentence)
    held += kHeldPerWord + word.size();
  return held;
}

void SentenceReader::feed(std::string_view bytes, std::vector<Sentence>& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (!inWord_) {
      prefix_.push_back(bytes[i++]);
      const std::optional<DecodedLength> d = DecodeLength(prefix_, 0);
      if (!d)
        continue;
      if (d->length == 0) {
        out.push_back(std::move(words_));
        words_ = {};
        prefixes_.clear();
        prefix_.clear();
        heldWords_ = 0;
        continue;
      }
      inWord_ = true;
      wordLength_ = d->length;
      word_ = {};
      continue;
    }
    // Copy only what arrived; the announced length is never reserved up front.
    const size_t missing = static_cast<size_t>(wordLength_) - word_.size();
    const size_t take = std::min(missing, bytes.size() - i);
    word_.append(bytes.data() + i, take);
    i += take;
    if (word_.size() == static_cast<size_t>(wordLength_)) {
      heldWords_ += kHeldPerWord + word_.size();
      words_.push_back(std::move(word_));
      prefixes_.push_back(std::move(prefix_));
      word_ = {};
      prefix_ = {};
      inWord_ = false;
    }
  }
}

std::string SentenceReader::pending() const {
  std::string out;
  for (size_t i = 0; i < words_.size(); i++) {
    out += prefixes_[i];
    out += words_[i];
  }
  out += prefix_;
  if (inWord_)
    out += word_;
  return out;
}

size_t SentenceReader::heldBytes() const {
  return heldWords_ + prefix_.size() + word_.capacity();
}

}  // namespace velmora::routeros
