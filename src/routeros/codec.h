// The API's word and sentence encoding: length prefixes, encoding a request sentence, and
// splitting received bytes into complete sentences and the unfinished tail. Pure functions,
// no I/O and no state. Words are bytes held in std::string; nothing is re-encoded.
#ifndef VELMORA_ROUTEROS_CODEC_H_
#define VELMORA_ROUTEROS_CODEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::routeros {

using Sentence = std::vector<std::string>;

// The largest word the 5-byte prefix can carry.
inline constexpr int64_t kMaxWordLength = 0xFFFFFFFF;

// The 1 to 5 prefix bytes for a word of `length` bytes (0 <= length <= kMaxWordLength).
std::string EncodeLength(int64_t length);

struct DecodedLength {
  int64_t length = 0;  // the word's length
  int size = 0;        // prefix bytes, 1 to 5
};

// Reads the prefix that starts at byte `pos` of `buf`. Absent only when `pos` is at or past the
// end or the buffer ends inside the prefix, which means: wait for more bytes. It does not check
// that the word's bytes are there.
std::optional<DecodedLength> DecodeLength(std::string_view buf, int64_t pos);

// One sentence: each word's prefix and bytes, then the closing zero byte.
std::string EncodeSentence(const Sentence& words);

struct SentencesRead {
  std::vector<Sentence> sentences;  // complete sentences, in order
  std::string_view remainder;       // from the start of the first unfinished sentence to the end;
                                    // a view into the buffer that was read
};

// Splits `buf` into the complete sentences it holds and the unfinished tail. The words of an
// unfinished sentence are not returned: the whole sentence stays in the remainder.
SentencesRead ReadSentences(std::string_view buf);

}  // namespace velmora::routeros

#endif  // VELMORA_ROUTEROS_CODEC_H_
