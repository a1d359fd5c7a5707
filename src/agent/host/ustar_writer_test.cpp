/*
 * Checks USTAR headers byte for byte, the emitter that bounds, forwards and digests an archive,
 * and the descriptor output that gathers small writes. Header cases hold make(), splitPath() and
 * putOctal() against literal expected fields, and refusals are caught and returned by failureOf()
 * for comparison. Emitter cases pass in a writer that records what it accepts, then compare that
 * record with byteCount() and, after finishing, with the digest. The descriptor output is driven
 * through a small non-blocking pipe that a second thread drains. The final case builds a whole
 * archive and has the system's tar command list and extract it, so tar must be installed.
 */
#include "agent/host/ustar_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/build_context_records.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using Code = SecureBuildContextFailureCode;

std::span<const std::uint8_t> bytesOf(std::string_view text) { return corvel::asBytes(text); }

// Returns a copy of the failure so that a test can compare code, path and text in one EXPECT_EQ.
// Only SecureBuildContextFailure is caught by name; an exception of an unrelated type leaves the
// helper and fails the test by itself.
template <class F>
SecureBuildContextFailure failureOf(F&& call) {
  try {
    call();
  } catch (const SecureBuildContextFailure& failure) {
    return failure;
  }
  // Not fatal: the test is marked failed, yet the caller still gets a value to compare and its
  // remaining cases run.
  ADD_FAILURE() << "expected a SecureBuildContextFailure";
  return SecureBuildContextFailure(Code::inputOutput, "", "no failure");
}

// Takes exactly `length` bytes, NULs included, so the expected strings must be built with an
// explicit length too; a bare literal would end at its first NUL and never match.
std::string fieldText(const USTARHeaderBlock& header, std::size_t offset, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(header.data()) + offset, length);
}

// A header written out field by field, independently of the code under test; the checksums were
// computed separately.
struct GoldenHeader {
  std::string_view why;
  std::string path;
  std::uint32_t mode;
  std::uint64_t size;
  USTAREntryType type;
  std::optional<std::string> linkTarget;
  // The numeric fields hold their full width, terminators included: 8 bytes for mode and checksum,
  // 12 for size. Name and prefix hold the text alone, and goldenBytes() leaves the rest of those
  // fields zero.
  std::string name, prefix, modeField, sizeField, checksumField;
};

// Offsets are written as plain numbers because the writer's own constants are private to its
// source file; a wrong constant there therefore shows up as a mismatch instead of shifting both
// sides alike.
USTARHeaderBlock goldenBytes(const GoldenHeader& golden) {
  USTARHeaderBlock header{};
  auto put = [&header](std::size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  put(0, golden.name);
  put(100, golden.modeField);
  put(108, std::string_view("0000000\0", 8));
  put(116, std::string_view("0000000\0", 8));
  put(124, golden.sizeField);
  put(136, std::string_view("00000000000\0", 12));
  put(148, golden.checksumField);
  header[156] = static_cast<std::uint8_t>(golden.type);
  if (golden.linkTarget) put(157, *golden.linkTarget);
  // The literal is in two pieces because "\000" would be read as a single octal escape, that is
  // one NUL. Joined in one piece it would be too short for the 8 bytes asked for: "ustar", NUL,
  // and the version digits "00".
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  put(345, golden.prefix);
  return header;
}

TEST(USTARHeader, MatchesGoldenBytes) {
  const std::string longPrefix(150, 'a'), longName(60, 'b');
  // The "src" checksum, traced: name 328, mode digits 353, the two zero ids 672, size and time
  // 1056, eight spaces in the checksum field while summing 256, type '5' 53, "ustar" and "00" 655.
  // The total is 3373, octal 6455, stored as six digits, NUL and space. The last case has a path
  // of 150 + 1 + 60 = 211 bytes, so it must split to fit.
  const GoldenHeader cases[] = {
      {"regular file", "hello.txt", 0644, 5, USTAREntryType::regular, std::nullopt, "hello.txt", "",
       std::string("0000644\0", 8), std::string("00000000005\0", 12), std::string("007604\0 ", 8)},
      {"directory", "src", 0755, 0, USTAREntryType::directory, std::nullopt, "src", "",
       std::string("0000755\0", 8), std::string("00000000000\0", 12), std::string("006455\0 ", 8)},
      {"symbolic link", "link", 0777, 0, USTAREntryType::symbolicLink, "src/hello.txt", "link", "",
       std::string("0000777\0", 8), std::string("00000000000\0", 12), std::string("011255\0 ", 8)},
      {"prefix and name", longPrefix + "/" + longName, 0644, 1, USTAREntryType::regular,
       std::nullopt, longName, longPrefix, std::string("0000644\0", 8),
       std::string("00000000001\0", 12), std::string("055654\0 ", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<std::string_view> link;
    if (c.linkTarget) link = *c.linkTarget;
    USTARHeaderBlock header = USTARHeader::make(c.path, c.mode, c.size, c.type, link);
    EXPECT_EQ(header, goldenBytes(c));
  }
}

TEST(USTARHeader, SplitsPathsAtTheRightMostUsableSlash) {
  const std::string hundred(100, 'n');
  // 200 bytes, last component 30: the slashes at 169 and 160 leave prefixes over 155 bytes,
  // the one at 140 does not.
  const std::string segmented = std::string(140, 'p') + "/" + std::string(19, 'q') + "/" +
                                std::string(8, 'r') + "/" + std::string(30, 's');
  // Guards the arithmetic of the case: 140 + 1 + 19 + 1 + 8 + 1 + 30. If a segment changed length,
  // the slash positions given above would no longer hold.
  ASSERT_EQ(segmented.size(), 200u);
  // The second case stays whole because the length test comes before the scan for a slash. The
  // last one fills both fields: 155 for the prefix, 1 for the slash that is not stored, 100 for
  // the name, which is also the longest path accepted.
  const struct {
    std::string_view why;
    std::string path;
    std::string name, prefix;
  } cases[] = {
      {"100 bytes without a slash", hundred, hundred, ""},
      {"100 bytes with slashes stay whole", std::string(49, 'a') + "/" + std::string(50, 'b'),
       std::string(49, 'a') + "/" + std::string(50, 'b'), ""},
      {"200 bytes", segmented,
       std::string(19, 'q') + "/" + std::string(8, 'r') + "/" + std::string(30, 's'),
       std::string(140, 'p')},
      {"256 bytes", std::string(155, 'p') + "/" + hundred, hundred, std::string(155, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(USTARHeader::splitPath(c.path), (USTARHeader::SplitPath{c.name, c.prefix}));
  }
}

TEST(USTARHeader, RefusesPathsItCannotRepresent) {
  // Cases one, two and six are turned away before the scan: empty, leading slash, over 256 bytes.
  // The others are scanned and no slash qualifies: either there is none, or the only one leaves a
  // name of 101 bytes, a prefix of 156 bytes, or an empty name.
  const struct {
    std::string_view why;
    std::string path;
  } cases[] = {
      {"empty", ""},
      {"absolute", "/etc/passwd"},
      {"101 bytes without a slash", std::string(101, 'n')},
      {"last component over 100 bytes", "dir/" + std::string(101, 'n')},
      {"prefix over 155 bytes", std::string(156, 'p') + "/" + std::string(10, 'n')},
      {"257 bytes", std::string(156, 'p') + "/" + std::string(100, 'n')},
      {"trailing slash leaves an empty name", std::string(120, 'p') + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto failure = failureOf([&] { (void)USTARHeader::splitPath(c.path); });
    EXPECT_EQ(failure, SecureBuildContextFailure(Code::unsupportedUSTARPath, c.path,
                                                 "relative path cannot be represented by USTAR"));
    // make() refuses through the same split.
    EXPECT_EQ(failureOf([&] {
                (void)USTARHeader::make(c.path, 0644, 0, USTAREntryType::regular);
              }).code(),
              Code::unsupportedUSTARPath);
  }
}

TEST(USTARHeader, WritesNumbersAsZeroPaddedOctal) {
  // `length` counts the closing NUL, so a field of 8 holds seven digits and one of 12 holds
  // eleven. For 0755 in 8 bytes, putOctal() gathers three digits, pads with 8 - 1 - 3 = 4 zeros,
  // then writes 755 and the NUL.
  const struct {
    std::uint64_t value;
    std::size_t length;
    std::string expected;
  } cases[] = {
      {0755, 8, std::string("0000755\0", 8)},
      {0, 12, std::string("00000000000\0", 12)},
      {8589934591, 12, std::string("77777777777\0", 12)},  // 2^33 - 1, the largest size
      {07777777, 8, std::string("7777777\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    USTARHeaderBlock header{};
    // A zeroed block would hide a missing terminator, since the NUL would be there already. With
    // this filler an unwritten byte inside the field and a stray write on either side of it both
    // show.
    header.fill(0xAA);
    USTARHeader::putOctal(c.value, header, 100, c.length);
    EXPECT_EQ(fieldText(header, 100, c.length), c.expected);
    EXPECT_EQ(header[99], 0xAA);
    EXPECT_EQ(header[100 + c.length], 0xAA);
  }
}

TEST(USTARHeader, RefusesNumbersAndTextsThatDoNotFit) {
  const SecureBuildContextFailure number(Code::unsupportedUSTARPath, "",
                                         "numeric value cannot be represented by USTAR");
  const SecureBuildContextFailure text(Code::unsupportedUSTARPath, "",
                                       "text value cannot be represented by USTAR");
  USTARHeaderBlock header{};
  // 2^33 is the first value with twelve octal digits; with the NUL it would need 13 bytes. make()
  // meets the same limit through its size field, and a mode of eight digits overruns its 8-byte
  // field in the same way.
  EXPECT_EQ(failureOf([&] { USTARHeader::putOctal(8589934592, header, 124, 12); }), number);
  EXPECT_EQ(failureOf([&] {
              (void)USTARHeader::make("big.bin", 0644, 8589934592, USTAREntryType::regular);
            }),
            number);
  EXPECT_EQ(
      failureOf([&] { (void)USTARHeader::make("odd", 010000000, 0, USTAREntryType::regular); }),
      number);
  EXPECT_EQ(failureOf([&] {
              (void)USTARHeader::make("link", 0777, 0, USTAREntryType::symbolicLink,
                                      std::string(101, 't'));
            }),
            text);
  // A target of exactly 100 bytes fills the field without a terminator.
  header = USTARHeader::make("link", 0777, 0, USTAREntryType::symbolicLink, std::string(100, 't'));
  EXPECT_EQ(fieldText(header, 157, 100), std::string(100, 't'));
  // The link target occupies bytes 157 to 256 and the magic starts at 257, so a target written
  // even one byte too far would damage what is checked here.
  EXPECT_EQ(fieldText(header, 257, 6), std::string("ustar\0", 6));
}

TEST(USTAREntryType, KnowsOnlyItsThreeTypeFlags) {
  EXPECT_EQ(ustarEntryTypeFromByte('0'), USTAREntryType::regular);
  EXPECT_EQ(ustarEntryTypeFromByte('2'), USTAREntryType::symbolicLink);
  EXPECT_EQ(ustarEntryTypeFromByte('5'), USTAREntryType::directory);
  // Among these are the flags for hard links ('1'), pax extended headers ('x') and GNU long names
  // ('L'). NUL, which older archives use for regular files, is not mapped to regular either.
  for (std::uint8_t other : {'1', '3', '4', '6', '7', 'x', 'L', '\0'}) {
    SCOPED_TRACE(static_cast<int>(other));
    EXPECT_EQ(ustarEntryTypeFromByte(other), std::nullopt);
  }
}

// Collects what an emitter hands on, chunk by chunk.
struct RecordingSink {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> chunkSizes;
  int throwOnChunk = 0;  // 1-based; 0 never

  // The returned function keeps a pointer to this sink, so the sink must stay in place and outlive
  // the emitter's last write.
  USTARArchiveEmitter::Writer writer() {
    return [this](std::span<const std::uint8_t> chunk) {
      // Only accepted chunks are counted, so once the chosen position is reached, further calls
      // keep throwing until throwOnChunk is reset. The throw comes before anything is recorded,
      // which keeps `bytes` equal to what was taken.
      if (static_cast<int>(chunkSizes.size()) + 1 == throwOnChunk) {
        throw std::runtime_error("sink closed");
      }
      chunkSizes.push_back(chunk.size());
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    };
  }
};

TEST(USTARArchiveEmitter, EmptyArchiveIsTwoZeroBlocks) {
  RecordingSink sink;
  // The bound is just the size of the end blocks. finish() writes them without a reservation, as 0
  // + 1024 fits, whereas reserving room for a second pair would need 2048.
  USTARArchiveEmitter emitter(1024, sink.writer());
  EXPECT_EQ(emitter.finalizedDigest(), std::nullopt);
  emitter.finish();
  const std::vector<std::uint8_t> zeros(1024, 0);
  EXPECT_EQ(sink.bytes, zeros);
  EXPECT_EQ(emitter.byteCount(), 1024u);
  EXPECT_EQ(emitter.finalizedDigest(), corvel::sha256Digest(zeros));

  emitter.finish();  // already finished: nothing more is written
  EXPECT_EQ(sink.bytes.size(), 1024u);
  EXPECT_EQ(emitter.finalizedDigest(), corvel::sha256Digest(zeros));
}

TEST(USTARArchiveEmitter, ReservesRoomForTheEndBlocks) {
  RecordingSink sink;
  USTARArchiveEmitter emitter(1024, sink.writer());
  const SecureBuildContextFailure tooLarge(Code::limitExceeded, "",
                                           "canonical archive exceeds 1024 bytes");
  // One byte plus the reserved 1024 makes 1025, over the bound. The check runs before the writer
  // is called, so the sink sees nothing and the emitter can still be finished.
  EXPECT_EQ(failureOf([&] { emitter.write(bytesOf("x"), true); }), tooLarge);
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_EQ(emitter.byteCount(), 0u);
  emitter.finish();
  EXPECT_EQ(emitter.byteCount(), 1024u);

  // With the reservation a chunk may fill the bound exactly, and not one byte more.
  RecordingSink exact;
  USTARArchiveEmitter filled(1536, exact.writer());
  filled.write(std::vector<std::uint8_t>(512, 1), true);
  EXPECT_EQ(
      failureOf([&] { filled.write(bytesOf("x"), true); }),
      SecureBuildContextFailure(Code::limitExceeded, "", "canonical archive exceeds 1536 bytes"));
  filled.finish();
  EXPECT_EQ(exact.bytes.size(), 1536u);
}

TEST(USTARArchiveEmitter, WriterFailureLeavesCountAndHashAsBefore) {
  RecordingSink sink;
  sink.throwOnChunk = 3;
  USTARArchiveEmitter emitter(1 << 20, sink.writer());
  emitter.write(std::vector<std::uint8_t>(512, 7));
  emitter.write(bytesOf("data"));
  // The writer runs before the chunk is hashed or counted, so its exception leaves both untouched:
  // 512 + 4 = 516 bytes remain accepted. Hashing or counting first would break this.
  EXPECT_THROW(emitter.write(bytesOf("lost")), std::runtime_error);
  EXPECT_EQ(emitter.byteCount(), 516u);
  EXPECT_EQ(emitter.finalizedDigest(), std::nullopt);

  // The digest covers exactly what the writer took.
  sink.throwOnChunk = 0;
  emitter.writePadding(4);
  emitter.finish();
  EXPECT_EQ(sink.chunkSizes, (std::vector<std::size_t>{512, 4, 508, 1024}));
  EXPECT_EQ(emitter.byteCount(), sink.bytes.size());
  EXPECT_EQ(emitter.finalizedDigest(), corvel::sha256Digest(sink.bytes));
}

// The digest is made on a helper thread from a ring of the emitter's own: chunks of every size,
// copied in or read into the ring, some refused by the writer, across many turns of the ring,
// must still hash as exactly the bytes the writer took, in order.
TEST(USTARArchiveEmitter, DigestIsThatOfTheWrittenBytesWhateverTheChunks) {
  std::vector<std::uint8_t> taken;
  int calls = 0;
  bool refusing = true;
  USTARArchiveEmitter emitter(256 << 20, [&](std::span<const std::uint8_t> chunk) {
    // Each fifth call is refused while `refusing` is set, before anything reaches `taken`. Empty
    // chunks are handed to the writer as well and so count as calls.
    if (refusing && ++calls % 5 == 0) throw std::runtime_error("refused");
    taken.insert(taken.end(), chunk.begin(), chunk.end());
  });
  std::uint32_t seed = 1;
  // Repeatable pseudo-random bytes, so misplaced or reordered data changes the digest. Bits 16 to
  // 23 are used because the low bits of such a generator repeat after very few steps; the unsigned
  // multiplication wraps by design.
  const auto fill = [&seed](std::span<std::uint8_t> out) {
    for (auto& byte : out)
      byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  };
  const auto attempt = [](auto&& write) {
    try {
      write();
    } catch (const std::runtime_error&) {
    }
  };

  // Up to more than the ring (4 MiB) holds, as a large virtual prefix is.
  const std::size_t sizes[] = {512,     1,      511,       65536,   4097,  (3 << 20) + 5,
                               1 << 20, 300001, 17,        1 << 20, 8191,  (1 << 20) - 1,
                               2 << 20, 65535,  (9 << 20), 0,       99999, (1 << 20) + 1};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::size_t size : sizes) {
      // Copied in, as headers and virtual members are.
      std::vector<std::uint8_t> chunk(size);
      fill(chunk);
      attempt([&] { emitter.write(chunk); });
      // Read into the ring: up to the room it gives, sometimes written in two parts.
      for (std::size_t left = size; left > 0;) {
        const auto room = emitter.buffer(left);
        // buffer() stops at the end of the ring, so one size may take several rooms; 9 MiB needs
        // at least three. An empty room would leave `left` unchanged and the loop would never end,
        // hence a fatal check.
        ASSERT_FALSE(room.empty());
        ASSERT_LE(room.size(), left);
        fill(room);
        // The second pass halves the room, rounding up: 17 bytes become 9 and 8, and a single byte
        // is written in one part.
        const std::size_t first = pass == 0 ? room.size() : (room.size() + 1) / 2;
        attempt([&] { emitter.write(room.first(first)); });
        // If the first part was refused and this one is taken, the ring position has not advanced,
        // so these bytes lie beyond it. The emitter must then move them down to that position
        // instead of treating them as already in place.
        if (first < room.size()) attempt([&] { emitter.write(room.subspan(first)); });
        left -= room.size();
      }
    }
  }
  // finish() passes the writer's exceptions on, so the end blocks must not be refused.
  refusing = false;
  emitter.finish();

  // Shows that the refusals left enough data to matter: more than 40 MiB accepted means over ten
  // turns of the 4 MiB ring.
  EXPECT_GT(taken.size(), std::size_t{40} << 20);
  EXPECT_EQ(emitter.byteCount(), taken.size());
  EXPECT_EQ(emitter.finalizedDigest(), corvel::sha256Digest(taken));
}

// Small chunks are gathered into one write and large ones split; a non-blocking pipe that keeps
// filling up (short writes, EAGAIN) must still receive every byte, in order.
TEST(USTARDescriptorOutput, DeliversEveryByteInOrderThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The call returns the capacity actually set. It has to stay well below the 64 KiB the output
  // writes at a time, so that a full write cannot go through in one step.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // Only the writing end is non-blocking; the reader below simply sleeps in read() until data or
  // end of file arrives.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::uint8_t buffer[777];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.insert(received.end(), buffer, buffer + n);
    }
  });

  std::vector<std::uint8_t> sent;
  {
    USTARDescriptorOutput output(fds[1], "writing failed: ");
    for (const std::size_t size : {1, 511, 512, 65535, 65536, 65537, 200000, 3, 70000, 0, 131072}) {
      std::vector<std::uint8_t> chunk(size);
      // The byte at position p of the whole stream is p modulo 256, carried on across chunks, so
      // data lost, repeated or swapped at a chunk boundary breaks the pattern.
      for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<std::uint8_t>(sent.size() + i);
      output.write(chunk);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    // The chunks add up to 598707 bytes: nine writes of 65536 and 8883 bytes still gathered.
    // Destroying the output does not write them, so they would be missing without this call.
    output.flush();
  }
  ::close(fds[1]);
  // The reader ends at end of file, which it sees only after the writing end is closed; joining
  // earlier would wait forever. `received` needs no lock because it is read only after the join.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(USTARArchiveEmitter, ReplayedArchiveNeedsItsEndBlocks) {
  RecordingSink sink;
  USTARArchiveEmitter emitter(4096, sink.writer());
  // No reservation here, because in a replay the chunks themselves bring the end blocks.
  emitter.write(std::vector<std::uint8_t>(512, 0), false);
  EXPECT_EQ(failureOf([&] { emitter.finishUsingExistingEndMarkers(); }),
            SecureBuildContextFailure(Code::inputOutput, "",
                                      "the prepared archive has no USTAR end markers"));
  // The refusal comes before the hashing is ended, so the same emitter can take the missing block
  // and finish afterwards.
  EXPECT_EQ(emitter.finalizedDigest(), std::nullopt);

  emitter.write(std::vector<std::uint8_t>(512, 0), false);
  emitter.finishUsingExistingEndMarkers();
  EXPECT_EQ(sink.bytes.size(), 1024u);  // nothing written by finishing
  EXPECT_EQ(emitter.byteCount(), 1024u);
  EXPECT_EQ(emitter.finalizedDigest(), corvel::sha256Digest(std::vector<std::uint8_t>(1024, 0)));
}

TEST(USTARArchiveEmitter, PaddingFillsToTheNextBlock) {
  // On a boundary the inner difference is a full 512, which the outer modulo turns into 0; without
  // it an empty file would gain a whole block. For 513 the remainder is 1, giving 511.
  EXPECT_EQ(ustarPaddingBytes(0), 0u);
  EXPECT_EQ(ustarPaddingBytes(1), 511u);
  EXPECT_EQ(ustarPaddingBytes(512), 0u);
  EXPECT_EQ(ustarPaddingBytes(513), 511u);
  EXPECT_EQ(ustarPaddingBytes(8589934591), 1u);
}

// GNU tar is the reader that matters: it must list and extract exactly what was written.
class USTARArchiveWithTar : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the pattern must be a writable string, and
    // it holds the real path afterwards.
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "ustar-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Error output is merged in, so a warning from tar would appear as an extra row in the listing
  // and fail the comparison. The output is read to its end before pclose() waits for the command,
  // which could otherwise block on a full pipe.
  static std::string run(const std::string& command) {
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, n);
    }
    int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error(command + " failed: " + output);
    return output;
  }

  std::filesystem::path directory_;
};

TEST_F(USTARArchiveWithTar, TarListsAndExtractsExactlyTheMembers) {
  // Both deep paths need the prefix field. The directory has 60 + 1 + 60 = 121 bytes and splits
  // into 60 and 60; the file has 121 + 1 + 94 = 216 and splits into a prefix of 121 and a name of
  // 94.
  const std::string deepDirectory = std::string(60, 'd') + "/" + std::string(60, 'e');
  const std::string deepFile = deepDirectory + "/" + std::string(90, 'f') + ".txt";
  const std::string hello = "hello, archive\n";
  const std::string deep(700, 'z');  // more than one block of data

  const auto archivePath = directory_ / "context.tar";
  std::ofstream out(archivePath, std::ios::binary);
  USTARArchiveEmitter emitter(1 << 20, [&out](std::span<const std::uint8_t> chunk) {
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size()));
  });
  // Header, data, padding is the order a reader relies on: it finds the next header by rounding
  // the size field up to a block. Links and directories pass no data, so their size is 0 and no
  // padding follows.
  auto member = [&emitter](std::string_view path, std::uint32_t mode, USTAREntryType type,
                           std::string_view data, std::optional<std::string_view> link) {
    emitter.write(USTARHeader::make(path, mode, data.size(), type, link));
    if (!data.empty()) emitter.write(bytesOf(data));
    emitter.writePadding(data.size());
  };
  member("src", 0755, USTAREntryType::directory, "", std::nullopt);
  member("src/hello.txt", 0644, USTAREntryType::regular, hello, std::nullopt);
  member("run.sh", 0755, USTAREntryType::regular, "", std::nullopt);
  member("link", 0777, USTAREntryType::symbolicLink, "", "src/hello.txt");
  member(std::string(60, 'd'), 0755, USTAREntryType::directory, "", std::nullopt);
  member(deepDirectory, 0700, USTAREntryType::directory, "", std::nullopt);
  member(deepFile, 0600, USTAREntryType::regular, deep, std::nullopt);
  emitter.finish();
  // Closing pushes out the stream's buffer; the size check and tar would otherwise see a short
  // file. The stream state is tested afterwards so that an error while closing counts too.
  out.close();
  ASSERT_TRUE(out);
  // Seven headers make 3584 bytes, the 15-byte file takes 512, the 700-byte file 1024 and the end
  // blocks 1024: 6144 in total, twelve blocks.
  EXPECT_EQ(std::filesystem::file_size(archivePath), emitter.byteCount());
  EXPECT_EQ(emitter.byteCount() % 512, 0u);

  // Time zone, locale and numeric owners are fixed because tar's listing depends on them; time
  // zero would otherwise print as another hour and owner 0 as a name.
  const std::string listing =
      run("TZ=UTC LC_ALL=C tar --numeric-owner -tvf '" + archivePath.string() + "'");
  std::vector<std::string> rows;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, name;
    fields >> mode >> owner >> size >> date >> time;
    // Fields are split and joined again with single spaces, since tar pads its columns. The name
    // is read as the rest of the line, which keeps "link -> src/hello.txt" whole.
    std::getline(fields >> std::ws, name);
    rows.push_back(mode + " " + owner + " " + size + " " + date + " " + time + " " + name);
  }
  EXPECT_THAT(rows,
              testing::ElementsAre("drwxr-xr-x 0/0 0 1970-01-01 00:00 src",
                                   "-rw-r--r-- 0/0 15 1970-01-01 00:00 src/hello.txt",
                                   "-rwxr-xr-x 0/0 0 1970-01-01 00:00 run.sh",
                                   "lrwxrwxrwx 0/0 0 1970-01-01 00:00 link -> src/hello.txt",
                                   "drwxr-xr-x 0/0 0 1970-01-01 00:00 " + std::string(60, 'd'),
                                   "drwx------ 0/0 0 1970-01-01 00:00 " + deepDirectory,
                                   "-rw------- 0/0 700 1970-01-01 00:00 " + deepFile));

  const auto extracted = directory_ / "out";
  std::filesystem::create_directory(extracted);
  run("tar -xf '" + archivePath.string() + "' -C '" + extracted.string() + "'");
  auto contentOf = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Equal contents also show that padding was not taken for data, and finding the deep file shows
  // that tar joined prefix and name with a slash.
  EXPECT_EQ(contentOf(extracted / "src/hello.txt"), hello);
  EXPECT_EQ(contentOf(extracted / deepFile), deep);
  EXPECT_EQ(std::filesystem::read_symlink(extracted / "link"), "src/hello.txt");
}

}  // namespace
}  // namespace tavrin
