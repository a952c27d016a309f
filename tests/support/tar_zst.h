/*
 * Builds pax tar archives in memory from a list of entries, compresses them with zstd at level 3
 * and writes the result to disk. `write_tar_zst` runs `tar_bytes`, then `zstd_bytes`, then
 * `write_file`. `folder_entries` turns a folder tree into an entry list that `write_tar_zst` can
 * take. When any libarchive header, data or close step fails, `tar_bytes` treats it as a full
 * buffer and starts again with one four times larger.
 */
#pragma once
// Test support: writes zstd-compressed tar archives as the model archives are shipped, from a
// list of entries (any names and kinds, also ones a safe reader must refuse) or from a folder.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace mf::test {

struct TarEntry {
  // A Hardlink entry is written with the regular file type and a link target, and it carries no
  // data.
  enum class Kind { File, Folder, Symlink, Hardlink };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes, or a link's target
};

// The tar bytes of `entries`, in order.
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  // The buffer starts at 1 MiB, and `used` receives the number of bytes libarchive has written
  // into it.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  for (;;) {
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    // With one byte per last block, the output is not padded out to a whole block and ends right
    // after the end-of-archive marker.
    archive_write_set_bytes_in_last_block(writer, 1);
    if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(writer));
    }
    bool full = false;
    for (const auto& e : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.name.c_str());
      switch (e.kind) {
        case TarEntry::Kind::File:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_perm(entry, 0644);
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
          break;
        case TarEntry::Kind::Folder:
          archive_entry_set_filetype(entry, AE_IFDIR);
          archive_entry_set_perm(entry, 0755);
          break;
        case TarEntry::Kind::Symlink:
          archive_entry_set_filetype(entry, AE_IFLNK);
          archive_entry_set_perm(entry, 0777);
          archive_entry_set_symlink(entry, e.content.c_str());
          break;
        case TarEntry::Kind::Hardlink:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_perm(entry, 0644);
          archive_entry_set_hardlink(entry, e.content.c_str());
          break;
      }
      if (archive_write_header(writer, entry) != ARCHIVE_OK) full = true;
      // Only non-empty regular files carry data: folders, links and empty files have only their
      // header.
      if (!full && e.kind == TarEntry::Kind::File && !e.content.empty() &&
          archive_write_data(writer, e.content.data(), e.content.size()) < 0) {
        full = true;
      }
      archive_entry_free(entry);
      if (full) break;
    }
    if (!full && archive_write_close(writer) != ARCHIVE_OK) full = true;
    archive_write_free(writer);
    if (!full) break;
    // The buffer grows from 1 MiB to 4 MiB, then 16 MiB, and so on, and every entry is written
    // again from the start.
    out.assign(out.size() * 4, '\0');
  }
  out.resize(used);
  return out;
}

inline std::string zstd_bytes(const std::string& raw) {
  // `ZSTD_compressBound` covers the worst case, so a single `ZSTD_compress` call always fits.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  // The parent folder is made first, so the archive path may lie in a folder that does not exist
  // yet.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes `entries` as a .tar.zst archive at `archive_path`.
inline void write_tar_zst(const std::filesystem::path& archive_path, const std::vector<TarEntry>& entries) {
  write_file(archive_path, zstd_bytes(tar_bytes(entries)));
}

// The entries of every file and folder below `folder`, named under `top` (sorted, folders first).
inline std::vector<TarEntry> folder_entries(const std::filesystem::path& folder, const std::string& top) {
  // The top folder comes first, so every later name lies beneath an entry that is already written.
  std::vector<TarEntry> entries{{top, TarEntry::Kind::Folder, {}}};
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) paths.push_back(e.path());
  // A folder's path is a prefix of its contents' paths, so sorting places "a" before "a/b".
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // For folder /x and file /x/m/w.bin with top "model", the name is "model/m/w.bin".
    const std::string name = top + "/" + std::filesystem::relative(p, folder).string();
    if (std::filesystem::is_directory(p)) {
      entries.push_back({name, TarEntry::Kind::Folder, {}});
    } else {
      std::ifstream in(p, std::ios::binary);
      entries.push_back({name, TarEntry::Kind::File,
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
  }
  return entries;
}

}  // namespace mf::test
