// Incremental sentence decoding for a connection's receive path. It takes the received bytes
// chunk by chunk and hands out each sentence as soon as its closing zero byte arrives, doing a
// constant amount of work per byte. What it hands out is what ReadSentences would return over
// all the bytes fed so far, and pending() is that call's remainder.
#ifndef VELMORA_ROUTEROS_SENTENCE_READER_H_
#define VELMORA_ROUTEROS_SENTENCE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "routeros/codec.h"

namespace velmora::routeros {

// Memory held by a decoded sentence: its bytes, and what holding each word and the sentence
// costs beyond them, so that a flood of empty sentences or one-byte words is counted at what it
// really holds, not at the byte or two it took to send.
size_t heldBy(const Sentence& sentence);

class SentenceReader {
 public:
  // Consumes `bytes` and appends every sentence they complete, in order, to `out`.
  void feed(std::string_view bytes, std::vector<Sentence>& out);

  // The bytes of the unfinished sentence, as received (prefixes kept in the form they came in).
  std::string pending() const;

  // Memory held for the unfinished sentence, counted as heldBy counts. It grows with the
  // bytes that arrived, never with the length a prefix announces.
  size_t heldBytes() const;

 private:
  Sentence words_;                     // complete words of the unfinished sentence
  std::vector<std::string> prefixes_;  // their prefixes as received
  std::string prefix_;                 // prefix of the word being read, possibly partial
  std::string word_;                   // bytes of the word being read
  int64_t wordLength_ = 0;             // its announced length
  bool inWord_ = false;                // prefix_ is complete and word_ is being filled
  size_t heldWords_ = 0;               // heldBytes of the complete words
};

}  // namespace velmora::routeros

#endif  // VELMORA_ROUTEROS_SENTENCE_READER_H_
