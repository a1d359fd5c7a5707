/*
 * Checks the frame format and its transfer over a real Unix socket pair, with one thread holding
 * both ends. Header tests work on encoded bytes alone; socket tests send first and receive
 * afterwards, so what they send has to fit in the socket buffer. Receiving is tried both through
 * receiveFrame and through a FrameReader that may read past the current frame. Descriptor tests
 * count the process's open descriptors around a refused receive to catch leaks. Error bodies are
 * encoded and decoded again, then malformed ones are fed to the decoder.
 */
#include "platform/ipc/wire_frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/ipc_test_support.h"

namespace corvel::ipc {
namespace {

using test::bytes;
using test::text;

struct SocketPair {
  UniqueFd sender;
  UniqueFd receiver;
};

// EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
// SOCK_STREAM keeps no message boundaries, so the receiver has to find where frames end from the
// header's lengths.
SocketPair makeSocketPair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The iterator holds a descriptor of its own while it walks the directory, so the result is one
// too high. That cancels out as long as one call's result is compared only with another's.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(WireFrame, HeaderIsLittleEndianWithTheMagicFirst) {
  // The eight bytes of the call id all differ, so a swapped byte order would show: the lowest,
  // 0x08, has to come first, at offset 8. In the same way 0x1234 puts 0x34 at offset 20.
  const FrameHeader header{.type = FrameType::replyError,
                           .callId = 0x0102030405060708,
                           .selectorLength = 0,
                           .bodyLength = 0x1234,
                           .descriptorCount = 0};
  const auto encoded = encodeFrameHeader(header);
  EXPECT_EQ(std::string(encoded.begin(), encoded.begin() + 4), "CVIP");
  EXPECT_EQ(encoded[4], 1);     // version
  EXPECT_EQ(encoded[6], 3);     // type
  EXPECT_EQ(encoded[8], 0x08);  // call id, lowest byte first
  EXPECT_EQ(encoded[20], 0x34);
  const auto decoded = decodeFrameHeader(encoded);
  EXPECT_EQ(decoded.type, FrameType::replyError);
  EXPECT_EQ(decoded.callId, header.callId);
  EXPECT_EQ(decoded.bodyLength, header.bodyLength);
}

TEST(WireFrame, RefusesHeadersThatBreakTheRules) {
  // A header that decodes without error. The cases below start from a copy of it, so a refusal
  // comes from what the case changed and not from some other field.
  const FrameHeader call{.type = FrameType::call, .callId = 1, .selectorLength = 10};
  const auto with = [&](auto change) {
    auto header = call;
    change(header);
    auto encoded = encodeFrameHeader(header);
    return encoded;
  };
  // The body limit is inclusive: exactly kMaxFrameBodyBytes passes here, and one byte more is
  // refused in the table below.
  EXPECT_NO_THROW(
      decodeFrameHeader(with([](FrameHeader& h) { h.bodyLength = kMaxFrameBodyBytes; })));

  // The type is overwritten in the encoded bytes, at offset 6, because 9 is not the value of a
  // named FrameType.
  auto unknownType = encodeFrameHeader(call);
  unknownType[6] = 9;
  const struct {
    std::array<std::uint8_t, kFrameHeaderBytes> header;
    std::string_view why;
  } cases[] = {
      {with([](FrameHeader& h) { h.magic = 0x12345678; }), "wrong magic"},
      {with([](FrameHeader& h) { h.version = 2; }), "another version"},
      {unknownType, "unknown type"},
      {with([](FrameHeader& h) { h.bodyLength = kMaxFrameBodyBytes + 1; }), "body over the limit"},
      {with([](FrameHeader& h) { h.selectorLength = kMaxSelectorBytes + 1; }), "long selector"},
      {with([](FrameHeader& h) { h.descriptorCount = 4; }), "more descriptors than any call"},
      {with([](FrameHeader& h) { h.callId = 0; }), "call without id"},
      {with([](FrameHeader& h) { h.selectorLength = 0; }), "call without selector"},
      {with([](FrameHeader& h) { h.type = FrameType::replyData; }), "reply with a selector"},
      {with([](FrameHeader& h) {
         // A reply must carry neither selector nor descriptors, so the selector length inherited
         // from the call is cleared first. Otherwise the previous case's rule could cause the
         // refusal.
         h.type = FrameType::replyData;
         h.selectorLength = 0;
         h.descriptorCount = 1;
       }),
       "reply with descriptors"},
      {with([](FrameHeader& h) {
         // The inherited call id of 1 stays, and is the thing to be refused; the selector length
         // is cleared so that it can't be the cause.
         h.type = FrameType::hello;
         h.selectorLength = 0;
       }),
       "hello with a call id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(decodeFrameHeader(c.header), ProtocolViolation);
  }
}

TEST(WireFrame, DescriptorsArriveCloseOnExecAndWork) {
  auto sockets = makeSocketPair();
  Pipe pipe = makePipe();
  const int passed[] = {pipe.readEnd.get(), pipe.writeEnd.get()};
  ASSERT_EQ(
      sendFrame(sockets.sender.get(), FrameType::call, 42, "sel:withReply:", bytes("body"), passed)
          .error,
      0);
  // The sent message holds its own references to both ends, so closing the originals doesn't harm
  // it. It is needed for the read to the end below: a write end left open here would keep that
  // read waiting.
  pipe = {};  // only the received copies remain

  auto frame = receiveFrame(sockets.receiver.get());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header.callId, 42u);
  EXPECT_EQ(frame->selector, "sel:withReply:");
  EXPECT_EQ(text(frame->body), "body");
  ASSERT_EQ(frame->descriptors.size(), 2u);
  for (const auto& descriptor : frame->descriptors) {
    // The close-on-exec flag doesn't travel with a descriptor. The receiving side has to ask for
    // it, or a child process started later would inherit the copy.
    EXPECT_NE(::fcntl(descriptor.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  ASSERT_EQ(::write(frame->descriptors[1].get(), "hi", 2), 2);
  // Closes the last write end, which gives the reader its end of file after "hi".
  frame->descriptors[1].reset();
  EXPECT_EQ(test::readToEnd(frame->descriptors[0].get()), "hi");
}

// The number of descriptors that come with the header must equal the number it announces, in both
// directions. A refused receive must also close the copies it already got, since the caller never
// sees a frame that owns them.
TEST(WireFrame, DescriptorsTheHeaderDoesNotAnnounceBreakTheConnection) {
  const FrameHeader call{.type = FrameType::call, .callId = 1, .selectorLength = 3};
  const struct {
    std::uint32_t announced;
    std::size_t attached;
    std::string_view why;
  } cases[] = {
      {1, 2, "more than announced"},
      {2, 1, "fewer than announced"},
      {3, 4, "more than control space for any call (truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto sockets = makeSocketPair();
    // Keeps the original pipes open until the end of the case, so they count equally before and
    // after the receive.
    std::vector<Pipe> pipes(c.attached);
    std::vector<int> attached;
    for (auto& pipe : pipes) {
      pipe = makePipe();
      attached.push_back(pipe.readEnd.get());
    }
    auto header = call;
    header.descriptorCount = c.announced;
    test::sendHeaderWithDescriptors(sockets.sender.get(), header, attached);
    // The three selector bytes complete the frame, so the descriptor count is the only thing wrong
    // with it.
    ASSERT_EQ(::write(sockets.sender.get(), "abc", 3), 3);

    // Taken after sending: descriptors still in flight are not in this process's table, so a rise
    // after the receive would be a leaked copy.
    const auto before = openDescriptorCount();
    EXPECT_THROW(receiveFrame(sockets.receiver.get()), ProtocolViolation);
    EXPECT_EQ(openDescriptorCount(), before);  // every received copy was closed
  }
  {
    SCOPED_TRACE("attached to the selector instead of the header");
    auto sockets = makeSocketPair();
    // Announces a three-byte selector and no descriptors, and sends nothing more. The next frame's
    // first bytes, "CVI", fill that selector and bring the descriptor with them.
    test::sendHeaderWithDescriptors(sockets.sender.get(), call, {});
    Pipe pipe = makePipe();
    const int late = pipe.readEnd.get();
    ASSERT_EQ(
        sendFrame(sockets.sender.get(), FrameType::call, 2, "", bytes("abc"), {&late, 1}).error,
        0);  // its header is read as the first frame's selector
    EXPECT_THROW(receiveFrame(sockets.receiver.get()), ProtocolViolation);
  }
}

// Read ahead, a receive brings several frames; each keeps its own descriptors. This relies on
// the kernel ending a receive after the message that carried descriptors.
TEST(WireFrame, FramesReadAheadKeepTheirOwnDescriptors) {
  auto sockets = makeSocketPair();
  Pipe pipe = makePipe();
  const int passed[] = {pipe.readEnd.get(), pipe.writeEnd.get()};
  // The four frames cover a small one, one with descriptors, one larger than the buffer and one
  // behind it, so a mix-up of bytes or descriptors between neighbours would show.
  const std::string large(40'000, 'x');  // more than the buffer: read straight into the frame
  ASSERT_EQ(sendFrame(sockets.sender.get(), FrameType::call, 1, "a:", bytes("first")).error, 0);
  ASSERT_EQ(
      sendFrame(sockets.sender.get(), FrameType::call, 2, "b:", bytes("second"), passed).error, 0);
  ASSERT_EQ(sendFrame(sockets.sender.get(), FrameType::call, 3, "c:", bytes(large)).error, 0);
  ASSERT_EQ(sendFrame(sockets.sender.get(), FrameType::call, 4, "d:", bytes("last")).error, 0);
  pipe = {};

  FrameReader reader;
  std::vector<Frame> frames;
  while (frames.size() < 4) {
    // All frames were sent before the first read, so a reader that must not wait can still finish
    // one frame per call. take() hands that frame over before the next call.
    ASSERT_EQ(reader.readFrom(sockets.receiver.get(), SIZE_MAX, MSG_DONTWAIT),
              FrameReader::Progress::frame);
    frames.push_back(reader.take());
    if (frames.size() == 1) {
      EXPECT_TRUE(reader.hasReadAhead());  // the second came with it
    }
  }
  EXPECT_EQ(text(frames[0].body), "first");
  EXPECT_TRUE(frames[0].descriptors.empty());
  EXPECT_EQ(frames[1].selector, "b:");
  ASSERT_EQ(frames[1].descriptors.size(), 2u);
  ASSERT_EQ(::write(frames[1].descriptors[1].get(), "hi", 2), 2);
  frames[1].descriptors[1].reset();
  EXPECT_EQ(test::readToEnd(frames[1].descriptors[0].get()), "hi");
  EXPECT_EQ(text(frames[2].body), large);
  EXPECT_TRUE(frames[2].descriptors.empty());
  EXPECT_EQ(text(frames[3].body), "last");
  // The sender is still open and no bytes are left, so the reader asks for more instead of
  // reporting an end or part of a frame.
  EXPECT_EQ(reader.readFrom(sockets.receiver.get(), SIZE_MAX, MSG_DONTWAIT),
            FrameReader::Progress::needMore);
}

TEST(WireFrame, DescriptorsAfterAFramesFirstBytesBreakTheConnectionWhenReadAhead) {
  auto sockets = makeSocketPair();
  const FrameHeader header{
      .type = FrameType::call, .callId = 1, .selectorLength = 3, .bodyLength = 10};
  const auto encoded = encodeFrameHeader(header);
  std::string start(encoded.begin(), encoded.end());
  // Three selector bytes and five of the ten body bytes. "rest!" brings the other five, so the
  // lengths add up and only the late descriptor is wrong.
  start += "selhalf.";
  ASSERT_EQ(::write(sockets.sender.get(), start.data(), start.size()),
            static_cast<ssize_t>(start.size()));
  FrameReader reader;
  ASSERT_EQ(reader.readFrom(sockets.receiver.get(), SIZE_MAX, MSG_DONTWAIT),
            FrameReader::Progress::needMore);

  // The rest of the body, with a descriptor the header did not announce either way.
  Pipe pipe = makePipe();
  const int late = pipe.readEnd.get();
  char rest[] = "rest!";
  iovec part{.iov_base = rest, .iov_len = 5};
  // The CMSG macros treat this buffer as cmsghdr structures, hence the alignment. CMSG_SPACE
  // includes the trailing padding and sizes the buffer; CMSG_LEN below leaves it out and gives the
  // length of the one entry.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  // Copied with memcpy because the data area of a control message need not be aligned for an int.
  std::memcpy(CMSG_DATA(rights), &late, sizeof late);
  ASSERT_EQ(::sendmsg(sockets.sender.get(), &message, 0), 5);
  pipe = {};

  // Counted once the pipe is closed, so the only descriptor that could raise the number is the
  // received copy.
  const auto before = openDescriptorCount();
  EXPECT_THROW(reader.readFrom(sockets.receiver.get(), SIZE_MAX, MSG_DONTWAIT),
               ProtocolViolation);
  EXPECT_EQ(openDescriptorCount(), before);  // the received copy was closed
}

TEST(WireFrame, TheStreamEndsCleanlyOnlyBetweenFrames) {
  {
    // Closed before any byte was sent: an ordinary end, reported as an empty result and not as an
    // exception.
    auto sockets = makeSocketPair();
    sockets.sender.reset();
    EXPECT_FALSE(receiveFrame(sockets.receiver.get()));
  }
  {
    auto sockets = makeSocketPair();
    test::sendHeaderWithDescriptors(
        sockets.sender.get(),
        {.type = FrameType::call, .callId = 1, .selectorLength = 3, .bodyLength = 10}, {});
    // The selector is complete but none of the ten announced body bytes follow, so the end falls
    // inside a frame and is a violation.
    ASSERT_EQ(::write(sockets.sender.get(), "sel", 3), 3);
    sockets.sender.reset();
    EXPECT_THROW(receiveFrame(sockets.receiver.get()), ProtocolViolation);
  }
}

TEST(WireFrame, AnErrorKeepsItsDomainCodeAndEveryUserInfoValue) {
  // The limits of int64 are beyond what a double holds exactly, so they catch a decoder that goes
  // through floating point. Zero next to false checks that integers and booleans stay apart, and
  // the last entries test an empty key and escaping.
  const UserInfo info = {
      {std::string(kLocalizedDescriptionKey), "Refused."},
      {"runtime_error_code", std::int64_t{1002}},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"zero", std::int64_t{0}},
      {"yes", true},
      {"no", false},
      {"", "empty key"},
      {"quote\"and\\slash", "line\nbreak"},
  };
  const DomainError error("com.fennbrook.corvel.runtime-agent", -7, info);
  const auto decoded = decodeErrorBody(encodeErrorBody(error));
  EXPECT_EQ(decoded.domain(), error.domain());
  EXPECT_EQ(decoded.code(), -7);
  EXPECT_EQ(decoded.userInfo(), info);

  // A text that is not UTF-8 is repaired rather than losing the error.
  const DomainError badText("d", 1, {{"path", std::string("caf\xe9")}});
  EXPECT_TRUE(decodeErrorBody(encodeErrorBody(badText)).stringValue("path"));
}

TEST(WireFrame, RefusesErrorBodiesThatAreNotAnError) {
  // Besides broken JSON these cover a missing domain, a fractional code and user info values of
  // kinds the format doesn't have. 18446744073709551615 is 2^64 - 1: a valid JSON integer that
  // doesn't fit in int64, so it must be refused and not wrapped to -1.
  const std::string_view cases[] = {
      "",
      "not json",
      "[]",
      R"({"code":1,"userInfo":{}})",
      R"({"domain":"d","code":1.5,"userInfo":{}})",
      R"({"domain":"d","code":18446744073709551615,"userInfo":{}})",
      R"({"domain":"d","code":1,"userInfo":[]})",
      R"({"domain":"d","code":1,"userInfo":{"k":null}})",
      R"({"domain":"d","code":1,"userInfo":{"k":2.5}})",
      R"({"domain":"d","code":1,"userInfo":{"k":["a"]}})",
      R"({"domain":"d","code":1,"userInfo":{"k":18446744073709551615}})",
  };
  for (const auto body : cases) {
    SCOPED_TRACE(body);
    EXPECT_THROW(decodeErrorBody(bytes(body)), ProtocolViolation);
  }
}

}  // namespace
}  // namespace corvel::ipc
