/*
 * Checks the socket error helpers and the chunked send buffer: the text shown for each
 * WinSock-style code, the mapping from errno to those codes, and how SendBuffer chunks take, hand
 * out, release and reuse their bytes.
 */
#include "net/socket_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "net/send_buffer.h"

namespace net {
namespace {

// Codes outside the known set fall back to the same text, whether below the range (10000), in a
// gap between known codes (10072) or negative.
TEST(SocketErrorText, KnownAndUnknownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "No Error"},
      {10035, "Operation would block"},
      {10047, "Address family not supported by protocol family"},
      {10057, "Socket is not connected"},
      {10061, "Connection refused"},
      {10071, "Too many levels of remote in path"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found"},
      {11004, "No Data"},
      {10000, "Not a WinSock error"},
      {10072, "Not a WinSock error"},
      {-1, "Not a WinSock error"},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketErrorText(c.code), c.text) << c.code;
}

TEST(SocketErrorText, ErrnoMapsToWinSockNumbers) {
  const struct {
    int err, code;
  } cases[] = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},   {ECONNRESET, 10054},
      {EPIPE, 10054},        {ENOTCONN, 10057},    {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},       {EINPROGRESS, 10035}, {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051},  {EADDRINUSE, 10048},  {ECONNABORTED, 10053},
      {EINVAL, 10022},       {ENOTSOCK, 10038},    {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WinSockErrorFromErrno(c.err), c.code) << c.err;
  // Every mapped errno lands on a number that has a text of its own.
  for (int err = 1; err < 134; ++err) {
    const int code = WinSockErrorFromErrno(err);
    // An errno returned unchanged counts as unmapped and is skipped, so only translated codes must
    // have a text of their own.
    if (code != err) {
      EXPECT_NE(SocketErrorText(code), "Not a WinSock error") << err;
    }
  }
}

TEST(SendBuffer, PutPeekConsumeReuse) {
  SendBuffer chunk(4);
  // A chunk of 4 takes only the first 4 of 6 bytes and returns that count; once full it takes 0.
  EXPECT_EQ(chunk.Put("abcdef", 6), 4);
  EXPECT_EQ(chunk.Put("x", 1), 0);
  int len = 0;
  const char* p = chunk.PeekUnread(len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(std::string(p, 4), "abcd");
  // After consuming 3 of 4 bytes, the peek starts at the fourth byte.
  chunk.Consume(3);
  p = chunk.PeekUnread(len);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(*p, 'd');
  EXPECT_EQ(chunk.Put("x", 1), 0);  // still full until drained
  chunk.Consume(99);                // more than unread: stops at the end and resets
  EXPECT_EQ(chunk.PeekUnread(len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(chunk.Put("wxyz", 4), 4);  // reused from the start
  // A size of zero or below gives the default chunk size of 1514.
  EXPECT_EQ(SendBuffer(0).Size(), 1514);
  EXPECT_EQ(SendBuffer(-5).Size(), 1514);
}

TEST(SendBuffer, AppendFillsTheLastChunkThenAddsChunks) {
  std::list<SendBuffer> chunks;
  const std::string data(5000, 'a');
  // 5000 bytes split as 1460 + 1460 + 1460 + 620.
  AppendChunks(chunks, data.data(), 5000);
  std::vector<int> sizes;
  for (const auto& c : chunks) sizes.push_back(c.Unread());
  EXPECT_EQ(sizes, (std::vector<int>{1460, 1460, 1460, 620}));
  // The next 1000 bytes first top up the last chunk, 840 taking it from 620 to 1460, and the
  // remaining 160 start a fifth chunk.
  AppendChunks(chunks, data.data(), 1000);
  sizes.clear();
  for (const auto& c : chunks) sizes.push_back(c.Unread());
  EXPECT_EQ(sizes, (std::vector<int>{1460, 1460, 1460, 1460, 160}));
}

}  // namespace
}  // namespace net
