#include "routeros/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "routeros/sentence_reader.h"

namespace velmora::routeros {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes)
    s.push_back(static_cast<char>(b));
  return s;
}

struct LengthCase {
  int64_t length;
  std::string bytes;
};

const std::vector<LengthCase> kLengths = {
    {0, Bytes({0x00})},
    {5, Bytes({0x05})},
    {127, Bytes({0x7F})},
    {128, Bytes({0x80, 0x80})},
    {300, Bytes({0x81, 0x2C})},
    {16383, Bytes({0xBF, 0xFF})},
    {16384, Bytes({0xC0, 0x40, 0x00})},
    {2097151, Bytes({0xDF, 0xFF, 0xFF})},
    {2097152, Bytes({0xE0, 0x20, 0x00, 0x00})},
    {268435455, Bytes({0xEF, 0xFF, 0xFF, 0xFF})},
    {268435456, Bytes({0xF0, 0x10, 0x00, 0x00, 0x00})},
    {4294967295, Bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
};

TEST(CodecTest, LengthsEncodeAndDecodeAtEveryThreshold) {
  for (const auto& c : kLengths) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(EncodeLength(c.length), c.bytes);
    const std::optional<DecodedLength> d = DecodeLength(c.bytes, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->length, c.length);
    EXPECT_EQ(d->size, static_cast<int>(c.bytes.size()));
    // Every prefix cut short means: wait for more bytes.
    for (size_t cut = 0; cut < c.bytes.size(); cut++) {
      EXPECT_FALSE(DecodeLength(c.bytes.substr(0, cut), 0).has_value());
    }
    // The same prefix further into a buffer.
    const std::optional<DecodedLength> later = DecodeLength("xyz" + c.bytes + "tail", 3);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->length, c.length);
    EXPECT_EQ(later->size, static_cast<int>(c.bytes.size()));
  }
}

TEST(CodecTest, DecodeLengthOddForms) {
  // Every first byte from 0xF0 up is the 5-byte form; its low bits are ignored.
  for (int b0 = 0xF0; b0 <= 0xFF; b0++) {
    const std::optional<DecodedLength> d = DecodeLength(Bytes({b0, 0x00, 0x00, 0x01, 0x00}), 0);
    ASSERT_TRUE(d.has_value()) << b0;
    EXPECT_EQ(d->length, 256) << b0;
    EXPECT_EQ(d->size, 5) << b0;
  }
  // Longer forms than needed are accepted, zero included.
  EXPECT_EQ(DecodeLength(Bytes({0x80, 0x05}), 0).value().length, 5);
  EXPECT_EQ(DecodeLength(Bytes({0x80, 0x05}), 0).value().size, 2);
  EXPECT_EQ(DecodeLength(Bytes({0xE0, 0x00, 0x00, 0x00}), 0).value().length, 0);
  EXPECT_EQ(DecodeLength(Bytes({0xE0, 0x00, 0x00, 0x00}), 0).value().size, 4);

  const std::string one = Bytes({0x05});
  EXPECT_FALSE(DecodeLength("", 0).has_value());
  EXPECT_FALSE(DecodeLength(one, 1).has_value());
  EXPECT_FALSE(DecodeLength(one, 7).has_value());
  EXPECT_FALSE(DecodeLength(one, -1).has_value());
}

TEST(CodecTest, EncodeSentence) {
  const std::string bytes = EncodeSentence({"/system/script/print", "=.proplist=.id"});
  EXPECT_EQ(bytes, Bytes({0x14}) + "/system/script/print" + Bytes({0x0E}) + "=.proplist=.id" +
                       Bytes({0x00}));
  EXPECT_EQ(bytes.size(), 37u);
  EXPECT_EQ(EncodeSentence({}), Bytes({0x00}));

  // Words are bytes: nothing is escaped or converted, and long words take longer prefixes.
  const std::string binary = Bytes({0x00, 0xFF, 0xC3, 0x28, '=', 0x0A});
  const std::string big(20000, 'x');
  EXPECT_EQ(EncodeSentence({binary, big}),
            Bytes({0x06}) + binary + Bytes({0xC0, 0x4E, 0x20}) + big + Bytes({0x00}));
}

struct ReadCase {
  std::string name;
  std::string input;
  std::vector<Sentence> sentences;
  std::string remainder;
};

std::vector<ReadCase> ReadCases() {
  const std::string done = Bytes({0x05}) + "!done";
  const std::string trap = Bytes({0x05}) + "!trap";
  const std::string re = Bytes({0x03}) + "!re";
  const std::string z = Bytes({0x00});
  return {
      {"empty", "", {}, ""},
      {"one sentence", done + z, {{"!done"}}, ""},
      {"no closing byte", done, {}, done},
      {"sentence then unfinished", done + z + trap, {{"!done"}}, trap},
      {"unfinished keeps its complete words",
       re + z + re + Bytes({0x05}) + "=.id=" + Bytes({0xC0, 0x40}),
       {{"!re"}},
       re + Bytes({0x05}) + "=.id=" + Bytes({0xC0, 0x40})},
      {"word cut short", done + z + Bytes({0x05}) + "!do", {{"!done"}}, Bytes({0x05}) + "!do"},
      {"empty sentence", z, {{}}, ""},
      {"lone partial prefix", Bytes({0xC0}), {}, Bytes({0xC0})},
      {"long zero ends a sentence", done + Bytes({0x80, 0x00}) + z, {{"!done"}, {}}, ""},
      {"several", re + Bytes({0x06}) + "=a=b=c" + z + done + z, {{"!re", "=a=b=c"}, {"!done"}}, ""},
  };
}

TEST(CodecTest, ReadSentences) {
  for (const auto& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    const SentencesRead r = ReadSentences(c.input);
    EXPECT_EQ(r.sentences, c.sentences);
    EXPECT_EQ(std::string(r.remainder), c.remainder);
  }
  // The remainder, once its sentence is complete, reads as that sentence.
  const std::string input = Bytes({0x05}) + "!done" + Bytes({0x00, 0x05}) + "!trap";
  const std::string rest(ReadSentences(input).remainder);
  const SentencesRead next = ReadSentences(rest + Bytes({0x00}));
  EXPECT_EQ(next.sentences, std::vector<Sentence>{{"!trap"}});
  EXPECT_TRUE(next.remainder.empty());
}

// Feeds `input` to a fresh reader in pieces of the given sizes (the last piece takes the rest).
void ExpectReaderAgrees(const std::string& input, const std::vector<size_t>& pieces) {
  const SentencesRead want = ReadSentences(input);
  SentenceReader reader;
  std::vector<Sentence> got;
  size_t pos = 0;
  for (size_t n : pieces) {
    n = std::min(n, input.size() - pos);
    reader.feed(std::string_view(input).substr(pos, n), got);
    pos += n;
  }
  reader.feed(std::string_view(input).substr(pos), got);
  EXPECT_EQ(got, want.sentences);
  EXPECT_EQ(reader.pending(), std::string(want.remainder));
}

TEST(SentenceReaderTest, AgreesWithReadSentences) {
  for (const auto& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    ExpectReaderAgrees(c.input, {});
    ExpectReaderAgrees(c.input, std::vector<size_t>(c.input.size(), 1));
  }
}

TEST(SentenceReaderTest, AgreesWithReadSentencesOnRandomSplits) {
  std::mt19937 rng(20261215);
  auto uniform = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 300; round++) {
    std::string stream;
    const size_t sentences = uniform(0, 6);
    for (size_t s = 0; s < sentences; s++) {
      const size_t words = uniform(0, 5);
      for (size_t w = 0; w < words; w++) {
        const size_t len = uniform(0, 9) == 0 ? uniform(128, 20000) : uniform(1, 40);
        std::string word(len, '\0');
        for (auto& ch : word)
          ch = static_cast<char>(uniform(0, 255));
        // Now and then a longer prefix than needed, as some peers send.
        stream += uniform(0, 4) == 0 && len < 0x4000
                      ? Bytes({0x80 | static_cast<int>(len >> 8), static_cast<int>(len & 0xFF)})
                      : EncodeLength(static_cast<int64_t>(len));
        stream += word;
      }
      stream.push_back('\0');
    }
    // Cut anywhere, so the tail is an unfinished sentence in any state.
    stream.resize(uniform(0, stream.size()));
    std::vector<size_t> pieces;
    for (size_t left = stream.size(); left > 0;) {
      const size_t n = std::min(left, uniform(1, uniform(0, 1) ? 8 : 4096));
      pieces.push_back(n);
      left -= n;
    }
    SCOPED_TRACE(round);
    ExpectReaderAgrees(stream, pieces);
  }
}

TEST(SentenceReaderTest, HugeAnnouncedWordHoldsOnlyWhatArrived) {
  SentenceReader reader;
  std::vector<Sentence> got;
  reader.feed(Bytes({0x05}) + "!done" + Bytes({0x00}) + Bytes({0xF0, 0xFF, 0xFF, 0xFF, 0xFF}), got);
  const std::string some(10000, 'a');
  for (int i = 0; i < 10; i++)
    reader.feed(some, got);
  EXPECT_EQ(got, std::vector<Sentence>{{"!done"}});
  EXPECT_LT(reader.heldBytes(), 1u << 20);
  EXPECT_EQ(reader.pending().size(), 5u + 100000u);
}

}  // namespace
}  // namespace velmora::routeros
