// One chunk of the socket's send buffer.
//
// Send() copies the caller's bytes into a list of fixed-size chunks at once and the socket
// writes them out as the network allows. A chunk is filled at its write count and drained
// at its read count; when the two meet it resets itself so it can be filled again, which
// lets the socket keep its last chunk instead of reallocating for every send.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

namespace net {

class SendBuffer {
 public:
  // The socket always asks for this size (one TCP segment on Ethernet).
  static constexpr int kChunkSize = 1460;
  // A size of 0 or less gives this one.
  static constexpr int kDefaultSize = 1514;

  explicit SendBuffer(int size = kDefaultSize);

  int Size() const { return size_; }
  // Copies as many of `len` bytes as still fit after the write count; returns how many.
  int Put(const void* data, int len);
  // The first unread byte and, in `len`, how many are unread (nullptr and 0 when none).
  const char* PeekUnread(int& len) const;
  // Advances the read count by at most the unread bytes; resets the chunk when emptied.
  void Consume(int len);
  int Unread() const { return wr_ - rd_; }

 private:
  std::unique_ptr<char[]> data_;
  int size_;
  int wr_ = 0;
  int rd_ = 0;
};

// Appends `len` bytes to a chunk list: fills the last chunk, then adds chunks of
// `chunk_size` until everything is stored. Never refuses bytes: the list is unbounded.
void AppendChunks(std::list<SendBuffer>& chunks, const void* data, int len,
                  int chunk_size = SendBuffer::kChunkSize);

}  // namespace net
