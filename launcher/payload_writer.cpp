/*
 * Builds the payload block in memory: a magic and kind header, one zstd frame made by streaming
 * every entry through a FrameWriter, and a little-endian trailer, then appends the block to an
 * existing file. Entries go in the order given, each as name, flags and either a link target or a
 * size and its content, the content read from a file piece by piece or taken from memory.
 */
#include "launcher/payload_writer.h"

#include <zstd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "launcher/payload_format.h"

namespace launcher {
namespace {

// Compresses everything it is given into one zstd frame, without a content size or a checksum.
class FrameWriter {
 public:
  explicit FrameWriter(std::string& out) : out_(out), ctx_(ZSTD_createCCtx()) {
    if (ctx_ == nullptr) throw std::runtime_error("cannot create the zstd compressor");
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 9);
    // A window of 2^23 bytes, below the kMaxWindowLog limit that the launcher decodes.
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_windowLog, kMaxWindowLog - 4);
    // Data is fed piece by piece, so the frame header carries no content size.
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 0);
  }
  ~FrameWriter() { ZSTD_freeCCtx(ctx_); }

  void write(const void* data, std::size_t size) { run(data, size, ZSTD_e_continue); }
  void finish() { run(nullptr, 0, ZSTD_e_end); }

 private:
  void run(const void* data, std::size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, size, 0};
    char buffer[1 << 16];
    for (;;) {
      ZSTD_outBuffer outbuf{buffer, sizeof buffer, 0};
      const std::size_t left = ZSTD_compressStream2(ctx_, &outbuf, &in, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      out_.append(buffer, outbuf.pos);
      // With continue, returns once all input is taken; with end, loops until zstd reports nothing
      // left to flush, which means the frame is complete.
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
    }
  }

  std::string& out_;
  ZSTD_CCtx* ctx_;
};

void put_u64(FrameWriter& w, std::uint64_t value) {
  unsigned char bytes[8];
  // Least significant byte first: 300 is written as 2C 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  w.write(bytes, 8);
}

void put_entry(FrameWriter& w, const PayloadEntry& entry) {
  w.write(entry.name.c_str(), entry.name.size() + 1);
  w.write(&entry.flags, 1);
  // A link has no size field; its target and NUL follow the flags directly.
  if (entry.flags & kFlagSymlink) {
    w.write(entry.link_target.c_str(), entry.link_target.size() + 1);
    return;
  }
  if (entry.source.empty()) {
    put_u64(w, entry.data.size());
    w.write(entry.data.data(), entry.data.size());
    return;
  }
  std::ifstream in(entry.source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + entry.source.string());
  in.seekg(0, std::ios::end);
  // The size is taken before reading and written ahead of the content, so a file that turns out
  // shorter makes the read throw instead of leaving a short entry.
  const auto size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  put_u64(w, size);
  char buffer[1 << 16];
  std::uint64_t left = size;
  while (left > 0) {
    const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof buffer));
    if (!in.read(buffer, piece)) throw std::runtime_error("cannot read " + entry.source.string());
    w.write(buffer, static_cast<std::size_t>(piece));
    left -= static_cast<std::uint64_t>(piece);
  }
}

}  // namespace

std::string payload_block(const std::vector<PayloadEntry>& entries) {
  std::string block(kMagic, sizeof kMagic);
  block.push_back(kKindZstd);
  {
    FrameWriter w(block);
    for (const auto& entry : entries) put_entry(w, entry);
    const char end = '\0';
    w.write(&end, 1);
    w.finish();
  }
  // Counts the three header bytes plus the frame, matching the format's 3 + frame length.
  const std::uint64_t length = block.size();
  for (int i = 0; i < 8; ++i) block.push_back(static_cast<char>(length >> (8 * i)));
  return block;
}

bool append_payload_block(const std::filesystem::path& out, const std::vector<PayloadEntry>& entries,
                          std::string& error) {
  std::string block;
  try {
    block = payload_block(entries);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Append mode keeps the launcher bytes first; the flush makes write errors show in the stream
  // state checked next.
  std::ofstream file(out, std::ios::binary | std::ios::app);
  file.write(block.data(), static_cast<std::streamsize>(block.size()));
  file.flush();
  if (!file) {
    error = "cannot write " + out.string();
    return false;
  }
  return true;
}

}  // namespace launcher
