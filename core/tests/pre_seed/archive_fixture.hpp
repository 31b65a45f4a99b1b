// Archives made in the test with libarchive's writer: gzip tar and ZIP, with
// whatever hostile names, links and modes a case needs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmar::core::pre_seed::testing {

// Builds test archives in memory and returns their bytes as strings. Cases describe members as
// Entry values and pass the list to tar_gz or zip, which share one writer that differs in format
// and compression; libarchive hands its output to a callback that appends to the result. Names,
// link targets and modes go in as given and in list order. Two more builders make what that writer
// does not: a hand-laid sparse tar header, and a ZIP whose sizes are overwritten after it is
// finished.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink };
  std::string path;
  Kind kind = File;
  std::string data;  // file content, or the link name
  unsigned mode = 0644;
};

inline Entry file(std::string path, std::string data, unsigned mode = 0644) {
  return {std::move(path), Entry::File, std::move(data), mode};
}
inline Entry dir(std::string path) { return {std::move(path), Entry::Dir, "", 0755}; }
inline Entry symlink(std::string path, std::string link) { return {std::move(path), Entry::Symlink, std::move(link), 0777}; }
inline Entry hardlink(std::string path, std::string link) { return {std::move(path), Entry::Hardlink, std::move(link), 0644}; }

namespace detail {
// Returning the full n tells libarchive that the whole block was taken; a negative value would
// report an error.
inline la_ssize_t append(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}
inline std::string write(const std::vector<Entry>& entries, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // Stops libarchive from padding the last output block, so the string ends with the archive's own
  // bytes.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive keeps the address of `out` and appends to it until the close below, so the string
  // must stay in place until then.
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header comes before the data and carries its length, so the size has to be set
        // before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is a regular entry that names another member. Its size is zero because no
        // content follows; `data` holds the link name here.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    // libarchive's failure codes lie below ARCHIVE_WARN, so a mere warning about an odd entry does
    // not stop the build.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the trailer, which for ZIP is the central directory, and flushes gzip through
  // `append`. `out` is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}
}  // namespace detail

inline std::string tar_gz(const std::vector<Entry>& entries) { return detail::write(entries, false); }
inline std::string zip(const std::vector<Entry>& entries) { return detail::write(entries, true); }

// A gzip'd old-style GNU sparse tar ('S') with one entry whose sparse map is
// `regions` (offset, length; at most four) and whose header declares
// `real_size`: the header may say anything the map contradicts.
inline std::string gnu_sparse_tar_gz(const std::string& name, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& regions,
                                     std::uint64_t real_size) {
  std::string h(512, '\0');
  // Writes width - 1 digits, lowest last, and leaves the field's final byte alone. For example,
  // 0644 in a field of 8 becomes "0000644" followed by the NUL already there.
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
    h.replace(at, width - 1, digits);
  };
  // The size field gets the bytes really stored, not the expanded size: regions {0, 10} and {1000,
  // 10} store 20.
  std::uint64_t stored = 0;
  for (const auto& r : regions) stored += r.second;
  h.replace(0, name.size(), name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, stored);
  octal(136, 12, 1700000000);
  h[156] = 'S';
  // The explicit length keeps the trailing NUL, which a plain C string conversion would drop.
  h.replace(257, 8, std::string("ustar  \0", 8));
  // Each map slot takes 24 bytes, offset then length, so the second starts at 410. Byte 482 stays
  // zero, meaning that no further map blocks follow.
  for (std::size_t i = 0; i < regions.size() && i < 4; ++i) {
    octal(386 + i * 24, 12, regions[i].first);
    octal(386 + i * 24 + 12, 12, regions[i].second);
  }
  octal(483, 12, real_size);
  // The tar checksum counts its own field as spaces, so this fill comes after the other fields are
  // set and before the sum.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(148, 7, sum);
  h[155] = ' ';
  std::string tar = h + std::string(stored, 'z');
  // Rounds up to whole 512-byte blocks: a header with 20 stored bytes is 532 long and grows to
  // 1024. The two zero blocks added next end the archive.
  tar.resize((tar.size() + 511) / 512 * 512, '\0');
  tar += std::string(1024, '\0');

  std::string out;
  archive* a = archive_write_new();
  // The raw format emits the single entry's body without any framing, so the hand-made tar passes
  // through gzip unchanged.
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open(a, &out, nullptr, detail::append, nullptr) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "raw");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(tar.size()));
  if (archive_write_header(a, entry) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
  archive_write_data(a, tar.data(), tar.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Rewrites the uncompressed size of every entry in the ZIP's central
// directory (and data descriptors) to `size`: a header that lies.
inline std::string forge_zip_sizes(std::string bytes, std::uint32_t size) {
  // ZIP integers are little-endian, so the lowest byte goes first.
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // Finds records by signature at any byte offset. The 46-byte bound is the fixed part of a
  // central directory record, which keeps the writes below inside the string.
  for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x01\x02") == 0) put32(i + 24);
    if (bytes.compare(i, 4, "PK\x03\x04") == 0) {
      // Reads the low 16 bits of the local size. Zero is left alone, as it is when the size is
      // deferred to a data descriptor.
      const std::uint32_t local = static_cast<unsigned char>(bytes[i + 22]) | static_cast<unsigned char>(bytes[i + 23]) << 8;
      if (local != 0) put32(i + 22);
    }
    if (bytes.compare(i, 4, "PK\x07\x08") == 0) put32(i + 12);
  }
  return bytes;
}

}  // namespace velmar::core::pre_seed::testing
