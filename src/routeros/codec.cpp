#include "routeros/codec.h"

namespace velmora::routeros {

std::string EncodeLength(int64_t length) {
  const auto l = static_cast<uint64_t>(length);
  auto byte = [](uint64_t v) { return static_cast<char>(v & 0xFF); };
  if (l < 0x80)
    return {byte(l)};
  if (l < 0x4000)
    return {byte(0x80 | (l >> 8)), byte(l)};
  if (l < 0x200000)
    return {byte(0xC0 | (l >> 16)), byte(l >> 8), byte(l)};
  if (l < 0x10000000)
    return {byte(0xE0 | (l >> 24)), byte(l >> 16), byte(l >> 8), byte(l)};
  return {byte(0xF0), byte(l >> 24), byte(l >> 16), byte(l >> 8), byte(l)};
}

std::optional<DecodedLength> DecodeLength(std::string_view buf, int64_t pos) {
  const auto size = static_cast<int64_t>(buf.size());
  if (pos < 0 || pos >= size)
    return std::nullopt;
  auto at = [&](int64_t i) { return static_cast<int64_t>(static_cast<unsigned char>(buf[i])); };
  const int64_t b0 = at(pos);
  int prefix;
  int64_t value;
  if (b0 < 0x80) {
    prefix = 1;
    value = b0;
  } else if (b0 < 0xC0) {
    prefix = 2;
    value = b0 & 0x3F;
  } else if (b0 < 0xE0) {
    prefix = 3;
    value = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    prefix = 4;
    value = b0 & 0x0F;
  } else {
    // Every first byte from 0xF0 up announces four bytes of length; its low bits are unused.
    prefix = 5;
    value = 0;
  }
  if (size - pos < prefix)
    return std::nullopt;
  for (int i = 1; i < prefix; i++)
    value = (value << 8) | at(pos + i);
  return DecodedLength{value, prefix};
}

std::string EncodeSentence(const Sentence& words) {
  size_t total = 1;
  for (const auto& w : words)
    total += 5 + w.size();
  std::string out;
  out.reserve(total);
  for (const auto& w : words) {
    out += EncodeLength(static_cast<int64_t>(w.size()));
    out += w;
  }
  out.push_back('\0');
  return out;
}

SentencesRead ReadSentences(std::string_view buf) {
  SentencesRead result;
  Sentence words;
  const auto end = static_cast<int64_t>(buf.size());
  int64_t pos = 0;
  int64_t sentenceStart = 0;
  while (pos < end) {
    const std::optional<DecodedLength> d = DecodeLength(buf, pos);
    if (!d)
      break;
    const int64_t wordStart = pos + d->size;
    if (d->length == 0) {
      result.sentences.push_back(std::move(words));
      words = {};
      pos = sentenceStart = wordStart;
      continue;
    }
    if (d->length > end - wordStart)
      break;
    words.emplace_back(buf.substr(wordStart, d->length));
    pos = wordStart + d->length;
  }
  result.remainder = buf.substr(sentenceStart);
  return result;
}

}  // namespace velmora::routeros
