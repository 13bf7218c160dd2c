/*
 * Implements the chunks behind the socket's send buffer: Put fills a chunk from its write count,
 * PeekUnread and Consume drain it from its read count, and AppendChunks spreads bytes over a list,
 * adding chunks when the last is full.
 */
#include "net/send_buffer.h"

#include <algorithm>
#include <cstring>

namespace net {

SendBuffer::SendBuffer(int size) : size_(size > 0 ? size : kDefaultSize) {
  data_ = std::make_unique<char[]>(static_cast<std::size_t>(size_));
}

int SendBuffer::Put(const void* data, int len) {
  // A negative len copies nothing.
  const int n = std::clamp(len, 0, size_ - wr_);
  if (n > 0) {
    std::memcpy(data_.get() + wr_, data, static_cast<std::size_t>(n));
    wr_ += n;
  }
  return n;
}

const char* SendBuffer::PeekUnread(int& len) const {
  len = wr_ - rd_;
  return len > 0 ? data_.get() + rd_ : nullptr;
}

void SendBuffer::Consume(int len) {
  rd_ += std::clamp(len, 0, wr_ - rd_);
  // Resets both counts when emptied, so the whole chunk can be filled again.
  if (rd_ == wr_) rd_ = wr_ = 0;
}

void AppendChunks(std::list<SendBuffer>& chunks, const void* data, int len, int chunk_size) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // Example: last chunk holds 1000 of 1460 bytes and 600 arrive; 460 go here, and the remaining
    // 140 go into a new chunk.
    const int n = chunks.empty() ? 0 : chunks.back().Put(p, len);
    // A zero count, from an empty list or a full last chunk, adds a chunk and retries.
    if (n == 0) {
      chunks.emplace_back(chunk_size);
      continue;
    }
    p += n;
    len -= n;
  }
}

}  // namespace net
