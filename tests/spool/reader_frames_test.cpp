/*
 * Checks the decoder of the spool reader's frame stream, for well-formed streams and for ones the
 * reader would not send. Helpers build streams from frames, or from bare headers that claim a
 * length. `decode` feeds the pieces to a decoder and writes down what comes out as text, so that a
 * test can compare whole runs at once. The tests cut one stream at different places, feed
 * malformed ones, and watch how many bytes the decoder holds.
 */
#include "spool/reader_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using spool::SpoolReadEnd;
using spool::frames::Decoder;
using Step = Decoder::Step;

/// Every frame a decoder gave, in order, as text: "body:<bytes>",
/// "end:<code>:<why>:<name>", or the step that stopped it.
std::vector<std::string> decode(const std::vector<std::string>& pieces, std::uint64_t bound) {
  Decoder decoder(bound);
  std::vector<std::string> seen;
  for (const std::string& piece : pieces) {
    decoder.add(piece);
    // Each piece is drained before the next is added; a frame still incomplete stays in the
    // decoder until later pieces finish it.
    for (Step step; (step = decoder.next()) != Step::need_more;) {
      if (step == Step::body) {
        seen.push_back("body:" + std::string(decoder.body()));
        continue;
      }
      if (step == Step::end) {
        const spool::frames::EndFrame& end = decoder.end_frame();
        seen.push_back("end:" + std::to_string(static_cast<int>(end.end)) + ":" + end.why + ":" + end.name);
      } else {
        seen.push_back(step == Step::past_bound ? "past bound" : "foreign");
      }
      // It keeps saying so.
      EXPECT_EQ(decoder.next(), step);
      return seen;
    }
  }
  // Reached when the pieces run out before an end frame or a refusal. Nothing is added to mark
  // that, so a stream cut short gives just the bodies before the cut.
  return seen;
}

std::string frame(char kind, std::string_view payload) {
  std::string out;
  spool::frames::append(out, kind, payload);
  return out;
}

// The times are always 1, 2 and 3: distinct, so that a mix-up of their order would show where they
// are compared.
std::string end_frame(SpoolReadEnd end, std::string why = {}, std::string name = {}) {
  return frame(spool::frames::end, spool::frames::end_payload({end, {1, 2, 3}, std::move(why), std::move(name)}));
}

/// A header that says `length` bytes follow.
std::string header(char kind, std::uint64_t length) {
  // One kind byte, then the length as the eight bytes this machine holds it in. No payload
  // follows, so the claim can be larger than anything a test could send.
  std::string out(1, kind);
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  return out;
}

// Holds an empty body, and one of 300 bytes, whose length does not fit in a single byte. The
// numeric code of `failed_step` appears as 2 in the expected text below.
const std::string whole_stream = frame('b', "one") + frame('b', "") + frame('b', std::string(300, 'x')) +
                                 end_frame(SpoolReadEnd::failed_step, "SQLite: disk I/O error", "a.db-wal");
const std::vector<std::string> whole_frames = {"body:one", "body:", "body:" + std::string(300, 'x'),
                                               "end:2:SQLite: disk I/O error:a.db-wal"};

TEST(ReaderFrames, AStreamGivesTheSameFramesHoweverItIsCut) {
  EXPECT_EQ(decode({whole_stream}, 1000), whole_frames);
  // Both ends of the range are included: a cut at 0 or at the full size makes one of the pieces
  // empty, which must change nothing.
  for (std::size_t cut = 0; cut <= whole_stream.size(); ++cut) {
    EXPECT_EQ(decode({whole_stream.substr(0, cut), whole_stream.substr(cut)}, 1000), whole_frames) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : whole_stream) bytes.emplace_back(1, c);
  EXPECT_EQ(decode(bytes, 1000), whole_frames);
}

TEST(ReaderFrames, TheEndFrameCarriesTheReadersTimes) {
  Decoder decoder(10);
  decoder.add(end_frame(SpoolReadEnd::finished));
  ASSERT_EQ(decoder.next(), Step::end);
  const spool::frames::EndFrame& end = decoder.end_frame();
  EXPECT_EQ(end.end, SpoolReadEnd::finished);
  EXPECT_EQ(std::vector<std::int64_t>(std::begin(end.times), std::end(end.times)),
            (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(end.why, "");
  EXPECT_EQ(end.name, "");
}

struct Hostile {
  const char* name;
  std::string stream;
  std::uint64_t bound;
  std::vector<std::string> frames;
};

class HostileStreams : public testing::TestWithParam<Hostile> {};

TEST_P(HostileStreams, StopAtTheFirstFrameTheReaderNeverSends) {
  const Hostile& row = GetParam();
  EXPECT_EQ(decode({row.stream}, row.bound), row.frames);
}

// Builds a payload of the shortest full form, the code byte and three zeroed times, 25 bytes in
// all, so that only the code can be the reason for a refusal.
std::string end_with_code(char code) {
  std::string payload(1, code);
  payload.append(3 * sizeof(std::int64_t), '\0');
  return frame('e', payload);
}

// The bound counts the bodies together: with a bound of 6, five bytes and one pass, while five and
// two make 7 and the second body is refused whole. A header cut short is no error, only a wait for
// more, so it gives no frames at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileStreams,
    testing::Values(
        Hostile{"bodies exactly at their bound", frame('b', "12345") + frame('b', "6") + end_frame(SpoolReadEnd::finished), 6,
                {"body:12345", "body:6", "end:0::"}},
        Hostile{"bodies one byte past their bound", frame('b', "12345") + frame('b', "67"), 6,
                {"body:12345", "past bound"}},
        // Refused from its header: a decoder that waited for the bytes
        // would hold whatever the stream claims.
        Hostile{"a header claiming more than the bound", header('b', ~0ULL), 1 << 20, {"past bound"}},
        Hostile{"an end frame claiming more than an end holds", header('e', spool::frames::longest_end + 1), 1 << 20,
                {"foreign"}},
        Hostile{"an unknown kind", frame('b', "ok") + frame('x', ""), 100, {"body:ok", "foreign"}},
        Hostile{"an end frame too short for its times", frame('e', std::string(5, '\0')), 100, {"foreign"}},
        Hostile{"an end code past the last", end_with_code(static_cast<char>(SpoolReadEnd::kept_bytes) + 1), 100,
                {"foreign"}},
        Hostile{"a negative end code", end_with_code(static_cast<char>(-1)), 100, {"foreign"}},
        Hostile{"an end without a name", frame('e', std::string(1 + 3 * sizeof(std::int64_t), '\0') + "why"), 100,
                {"end:0:why:"}},
        Hostile{"frames after the end", end_frame(SpoolReadEnd::deadline) + frame('b', "late"), 100,
                {"end:3::"}},
        Hostile{"a header cut short", header('b', 2).substr(0, 5), 100, {}}),
    [](const testing::TestParamInfo<Hostile>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so the other characters are
      // replaced. Two rows whose names differ only in those would clash.
      for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ReaderFrames, HoldsOneFrameAtMostBesideWhatWasJustAdded) {
  Decoder decoder(1 << 20);
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += frame('b', std::string(100, 'x'));
  std::size_t largest = 0;
  // Pieces of 64 bytes are shorter than a frame, so frames regularly straddle two of them.
  for (std::size_t at = 0; at < stream.size(); at += 64) {
    decoder.add(stream.substr(at, 64));
    while (decoder.next() == Step::body) {
    }
    largest = std::max(largest, decoder.held());
  }
  // Measured after draining, when at most an unfinished frame is left, which is at least one byte
  // short of a header and its 100 bytes. A decoder that kept what it had already given would grow
  // past 100000 bytes here.
  EXPECT_LT(largest, spool::frames::header + 100);
}

}  // namespace
