// Arbitrary bytes as a router's reply stream: DecodeLength, ReadSentences and the streaming
// SentenceReader must not fail, and what they return must account for every input byte.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "routeros/codec.h"
#include "routeros/sentence_reader.h"

using namespace velmora::routeros;

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

// The prefix size that the first byte announces.
int formSize(unsigned char b0) {
  if (b0 < 0x80)
    return 1;
  if (b0 < 0xC0)
    return 2;
  if (b0 < 0xE0)
    return 3;
  if (b0 < 0xF0)
    return 4;
  return 5;
}

void checkDecodeLength(std::string_view in, int64_t pos) {
  const std::optional<DecodedLength> d = DecodeLength(in, pos);
  const auto size = static_cast<int64_t>(in.size());
  if (pos >= size) {
    check(!d);
    return;
  }
  const int form = formSize(static_cast<unsigned char>(in[pos]));
  if (size - pos < form) {
    check(!d);
    return;
  }
  check(d && d->size == form && d->length >= 0 && d->length <= kMaxWordLength);
  // A value that fits the form it came in re-encodes to the same bytes when that form is the
  // shortest for it.
  const std::string again = EncodeLength(d->length);
  if (static_cast<int>(again.size()) == form && form < 5)
    check(again == in.substr(pos, form));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (int64_t pos = 0; pos <= static_cast<int64_t>(size) && pos < 16; pos++)
    checkDecodeLength(in, pos);

  const SentencesRead r = ReadSentences(in);
  // The remainder is a suffix of the input.
  check(r.remainder.size() <= in.size());
  check(r.remainder.data() + r.remainder.size() == in.data() + in.size());

  // Walking the consumed part again finds exactly the words returned, then the remainder.
  int64_t pos = 0;
  for (const Sentence& s : r.sentences) {
    const int64_t start = pos;
    bool minimal = true;
    for (const std::string& word : s) {
      const std::optional<DecodedLength> d = DecodeLength(in, pos);
      check(d && d->length == static_cast<int64_t>(word.size()) && d->length > 0);
      check(in.substr(pos + d->size, d->length) == word);
      minimal = minimal && d->size == static_cast<int>(EncodeLength(d->length).size());
      pos += d->size + d->length;
    }
    const std::optional<DecodedLength> end = DecodeLength(in, pos);
    check(end && end->length == 0);
    minimal = minimal && end->size == 1;
    pos += end->size;
    if (minimal)
      check(EncodeSentence(s) == in.substr(start, pos - start));
  }
  check(pos + static_cast<int64_t>(r.remainder.size()) == static_cast<int64_t>(size));

  // The remainder holds no complete sentence.
  const SentencesRead again = ReadSentences(r.remainder);
  check(again.sentences.empty() && again.remainder.size() == r.remainder.size());

  // Fed in pieces whose sizes come from the input itself, the streaming reader agrees.
  SentenceReader reader;
  std::vector<Sentence> streamed;
  size_t at = 0;
  for (size_t i = 0; at < size; i++) {
    const size_t piece = 1 + static_cast<unsigned char>(in[i % size]) % 37;
    const size_t n = std::min(piece, size - at);
    reader.feed(in.substr(at, n), streamed);
    at += n;
  }
  check(streamed == r.sentences);
  check(reader.pending() == r.remainder);
  return 0;
}
