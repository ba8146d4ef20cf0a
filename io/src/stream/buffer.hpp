// The buffer a stream over a file of ours hands its bytes out from.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "io/stream/file.hpp"

namespace tamsu::stream {

// Bytes [begin, end) are handed out by fill_buf and taken by consume; a refill starts
// again at the front.
class StreamBuffer {
 public:
  // Left uninitialised: a read touches only the pages it fills.
  explicit StreamBuffer(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

  bool empty() const { return begin_ == end_; }
  std::span<const char> pending() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

  // The whole buffer to decode or read into; `filled(n)` then hands out its first n bytes.
  std::span<char> space() {
    begin_ = end_ = 0;
    return {data_.get(), capacity_};
  }
  void filled(std::size_t n) { end_ = n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What the streams that read or decode one file into a buffer share.
class BufferedFileStream {
 public:
  void consume(std::size_t n) { buffer_.consume(n); }
  const std::string& path() const { return file_.path(); }

 protected:
  BufferedFileStream(File file, std::size_t buffer_size)
      : file_(std::move(file)), buffer_(buffer_size) {}

  File file_;
  StreamBuffer buffer_;
};

}  // namespace tamsu::stream
