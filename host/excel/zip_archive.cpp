#include "host/excel/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "host/excel/bytes.hpp"
#include "host/excel/workbook.hpp"

namespace velmo::excel {
namespace {

constexpr std::string_view kEndSignature = "PK\x05\x06";
constexpr std::string_view kZip64LocatorSignature = "PK\x06\x07";
constexpr std::string_view kZip64EndSignature = "PK\x06\x06";
constexpr std::string_view kEntrySignature = "PK\x01\x02";
constexpr std::string_view kLocalHeaderSignature = "PK\x03\x04";
constexpr std::size_t kEndRecord = 22;  // without its comment
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kEntry = 46;        // a directory entry, without its names
constexpr std::size_t kLocalHeader = 30;  // likewise
// Where an end record may start: within the file's last 64 KiB and the
// record's own length.
constexpr std::uint64_t kSearched = 65536 + kEndRecord;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kWide = 0xFFFFFFFF;  // a field whose value is in Zip64's
constexpr std::uint32_t kZip64ExtraField = 0x0001;
constexpr std::uint32_t kEncrypted = 1;  // general-purpose flag bit 0
constexpr std::uint32_t kStored = 0;
constexpr std::uint32_t kDeflated = 8;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The most room reserved and charged at once for a directory's names: the
// budget's text less what the most entries that a workbook may have are
// charged besides their names, so that charging it ahead refuses nothing
// that charging each name as it comes would not.
constexpr std::uint64_t kMostNamesReserved = kMaxTextBytes - kKeptEntryBytes * kMaxParts;

[[noreturn]] void more_parts() {
  throw WorkbookError("The workbook's archive holds more parts than a workbook may (" +
                      std::to_string(kMaxParts) + ")");
}

// Whether the bytes at `at` of the file's tail can be the end record: common
// readers pass over look-alikes (in a comment, say) that cannot.
bool can_end_the_archive(std::string_view tail, std::size_t at) {
  return tail.size() - at >= kEndRecord && tail.substr(at, 4) == kEndSignature &&
         u16_at(tail, at + 20) <= tail.size() - at - kEndRecord && u16_at(tail, at + 4) == 0 &&
         u16_at(tail, at + 6) == 0 && u16_at(tail, at + 8) == u16_at(tail, at + 10);
}

// Throws WorkbookError naming the part and how it is damaged.
[[noreturn]] void part_damaged(std::string_view shown_name, std::string_view how) {
  throw WorkbookError("The workbook's part " + std::string(shown_name) + " is damaged (" +
                      std::string(how) + ")");
}

// The part that the directory entry `entry` (its fixed fields, name and extra
// field) describes. The values that do not fit 32 bits are in its Zip64
// extra field, in this order, as many as are needed; none when they are not
// all there.
std::optional<ZipPart> part_of(std::string_view entry) {
  ZipPart part{.header_at = u32_at(entry, 42),
               .packed_size = u32_at(entry, 20),
               .size = u32_at(entry, 24),
               .crc = u32_at(entry, 16),
               .method = static_cast<std::uint16_t>(u16_at(entry, 10)),
               .flags = static_cast<std::uint16_t>(u16_at(entry, 8))};
  const std::array<std::uint64_t*, 3> wide = {&part.size, &part.packed_size, &part.header_at};
  if (std::none_of(wide.begin(), wide.end(), [](auto* value) { return *value == kWide; })) {
    return part;
  }
  const std::string_view extra = entry.substr(kEntry + u16_at(entry, 28), u16_at(entry, 30));
  for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + u16_at(extra, at + 2)) {
    if (u16_at(extra, at) != kZip64ExtraField) continue;
    const std::string_view values = extra.substr(at + 4, u16_at(extra, at + 2));
    std::size_t next = 0;
    for (auto* value : wide) {
      if (*value != kWide) continue;
      if (values.size() - next < 8) return std::nullopt;
      *value = u64_at(values, next);
      next += 8;
    }
    return part;
  }
  return std::nullopt;
}

// The bytes [at, at + size) of `file`, handed out in order from a buffer
// filled 64 KiB at a time.
template <typename File>
class SequentialReader {
 public:
  SequentialReader(const File& file, std::uint64_t at, std::uint64_t size)
      : file_(file), next_at_(at), left_(size) {}

  bool done() const { return left_ == 0 && buffer_.size() == begin_; }
  // Where the next byte lies in the file.
  std::uint64_t position() const { return next_at_ - (buffer_.size() - begin_); }

  // The next `size` bytes, not yet taken: valid until the next call.
  // damaged() when fewer are left.
  std::string_view peek(std::size_t size) {
    const std::size_t held = buffer_.size() - begin_;
    if (held < size) {
      if (size - held > left_) damaged();
      buffer_.erase(0, begin_);
      begin_ = 0;
      const std::size_t more =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size - held, kChunk), left_));
      buffer_.resize(held + more);
      file_.read(next_at_, buffer_.data() + held, more);
      next_at_ += more;
      left_ -= more;
    }
    return std::string_view(buffer_).substr(begin_, size);
  }

  // Passes over the next `size` bytes; damaged() when fewer are left.
  void skip(std::uint64_t size) {
    const std::size_t held = buffer_.size() - begin_;
    if (size <= held) {
      begin_ += static_cast<std::size_t>(size);
      return;
    }
    if (size - held > left_) damaged();
    next_at_ += size - held;
    left_ -= size - held;
    buffer_.clear();
    begin_ = 0;
  }

 private:
  const File& file_;
  std::uint64_t next_at_;
  std::uint64_t left_;  // in the file, not yet in the buffer
  std::string buffer_;
  std::size_t begin_ = 0;
};

}  // namespace

std::string shown_part_name(std::string_view name) {
  constexpr std::size_t kShown = 120;
  if (name.size() <= kShown) return std::string(name);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

ZipArchive::File::File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw WorkbookError("The file is not a readable workbook");
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
}

ZipArchive::File::~File() { ::close(fd_); }

void ZipArchive::File::read(std::uint64_t at, char* into, std::size_t size) const {
  if (at > size_ || size > size_ - at) damaged();
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd_, into + done, size - done, static_cast<off_t>(at + done));
    if (got <= 0) damaged();
    done += static_cast<std::size_t>(got);
  }
}

ZipArchive::ZipArchive(const std::string& path, Budget& budget) : file_(path) {
  const std::uint64_t tail_at = file_.size() - std::min(file_.size(), kSearched + kZip64Locator);
  std::string tail(static_cast<std::size_t>(file_.size() - tail_at), '\0');
  file_.read(tail_at, tail.data(), tail.size());
  // The last record that can end the archive is its end: an archive stored
  // inside it (an embedded document) ends before.
  const std::size_t first = tail.size() - std::min<std::size_t>(tail.size(), kSearched);
  std::optional<std::size_t> end;
  for (std::size_t at = tail.rfind(kEndSignature); at != std::string::npos && at >= first;
       at = at == 0 ? std::string::npos : tail.rfind(kEndSignature, at - 1)) {
    if (can_end_the_archive(tail, at)) {
      end = at;
      break;
    }
  }
  if (!end) throw WorkbookError("The file is not a readable workbook");

  // A Zip64 end record, found through the locator just before the end
  // record, gives every value; else the end record does.
  std::uint64_t entries = u16_at(tail, *end + 10);
  std::uint64_t size = u32_at(tail, *end + 12);
  std::uint64_t at = u32_at(tail, *end + 16);
  std::uint64_t directory_end_limit = tail_at + *end;
  const bool zip64 =
      *end >= kZip64Locator && tail.substr(*end - kZip64Locator, 4) == kZip64LocatorSignature;
  if (zip64) {
    const std::uint64_t locator_at = tail_at + *end - kZip64Locator;
    const std::uint64_t record_at = u64_at(tail, *end - kZip64Locator + 8);
    if (record_at > locator_at || locator_at - record_at < kZip64EndRecord) damaged();
    std::string record(kZip64EndRecord, '\0');
    file_.read(record_at, record.data(), record.size());
    if (record.substr(0, 4) != kZip64EndSignature || u32_at(record, 16) != 0 ||
        u32_at(record, 20) != 0 || u64_at(record, 24) != u64_at(record, 32)) {
      damaged();
    }
    entries = u64_at(record, 32);
    size = u64_at(record, 40);
    at = u64_at(record, 48);
    directory_end_limit = record_at;
  }
  // What neither the file nor the directory can hold is damage, however many
  // parts it declares: only a directory that can hold them has too many.
  if (at > directory_end_limit || size > directory_end_limit - at || entries > size / kEntry) {
    damaged();
  }
  if (entries > kMaxParts) more_parts();
  directory_at_ = at;
  read_directory(at, size, entries, zip64, budget);
}

void ZipArchive::read_directory(std::uint64_t at, std::uint64_t size, std::uint64_t entries,
                                bool zip64, Budget& budget) {
  index_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size / kEntry, kMaxParts)));
  // The names take at most what the directory holds besides its declared
  // entries' fixed fields: that room is reserved and charged at once, so that
  // no name is copied as the storage grows. What extra fields and comments
  // took of it is given back at the end, and let go where it is more than the
  // names, so that a directory of large extra fields holds nothing of them.
  std::uint64_t unused = std::min(size - kEntry * entries, kMostNamesReserved);
  budget.text(unused);
  names_.reserve(static_cast<std::size_t>(unused));
  SequentialReader<File> directory(file_, at, size);
  while (!directory.done()) {
    const std::uint64_t entry_at = directory.position();
    const std::string_view fixed = directory.peek(kEntry);
    if (fixed.substr(0, 4) != kEntrySignature) damaged();
    if (index_.size() == kMaxParts) more_parts();
    if (zip64 && index_.size() == entries) damaged();
    const std::size_t name_size = u16_at(fixed, 28);
    const std::size_t extra_size = u16_at(fixed, 30);
    const std::size_t comment_size = u16_at(fixed, 32);
    const std::string_view entry = directory.peek(kEntry + name_size + extra_size);
    const std::string_view name = entry.substr(kEntry, name_size);
    // Read now, so that a damaged entry is refused when the archive opens.
    if (!part_of(entry)) {
      part_damaged(shown_part_name(name), "its directory entry lacks its Zip64 sizes");
    }
    const std::uint64_t prepaid = std::min<std::uint64_t>(name_size, unused);
    unused -= prepaid;
    budget.text(kKeptEntryBytes + name_size - prepaid);
    index_.push_back({entry_at, static_cast<std::uint32_t>(names_.size()),
                      static_cast<std::uint16_t>(name_size)});
    for (const char c : name) names_.push_back(lower(c));
    directory.skip(kEntry + name_size + extra_size + comment_size);
  }
  if (zip64 ? index_.size() != entries : index_.size() % 65536 != entries) damaged();
  budget.text_unused(unused);
  if (unused > names_.size()) names_.shrink_to_fit();
  // Of parts of one name, the first in the directory stays.
  std::sort(index_.begin(), index_.end(), [this](const Indexed& a, const Indexed& b) {
    const auto by_name = name_of(a).compare(name_of(b));
    return by_name != 0 ? by_name < 0 : a.entry_at < b.entry_at;
  });
  index_.erase(
      std::unique(index_.begin(), index_.end(),
                  [this](const Indexed& a, const Indexed& b) { return name_of(a) == name_of(b); }),
      index_.end());
}

std::optional<ZipPart> ZipArchive::find(std::string_view name) const {
  std::string key(name);
  for (auto& c : key) c = lower(c);
  const auto found = std::lower_bound(
      index_.begin(), index_.end(), key,
      [this](const Indexed& part, const std::string& wanted) { return name_of(part) < wanted; });
  if (found == index_.end() || name_of(*found) != key) return std::nullopt;
  std::string entry(kEntry, '\0');
  file_.read(found->entry_at, entry.data(), entry.size());
  entry.resize(kEntry + u16_at(entry, 28) + u16_at(entry, 30));
  file_.read(found->entry_at + kEntry, entry.data() + kEntry, entry.size() - kEntry);
  // Its entry was read whole when the archive opened.
  const auto part = part_of(entry);
  if (!part) damaged();
  return part;
}

// zlib's raw inflate, its state freed with it.
class ZipPartStream::Inflater {
 public:
  // `shown_name` names the part in messages.
  explicit Inflater(std::string_view shown_name) : shown_name_(shown_name), input_(kChunk) {
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
      throw WorkbookError("The workbook cannot be unpacked");
    }
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Unpacks into `buffer` until some bytes are ready (their number) or the
  // data ends (0), taking packed bytes from `refill(into, size)`, which gives
  // their number, 0 when none are left.
  template <typename Refill>
  std::size_t inflate(char* buffer, std::size_t size, Refill refill) {
    if (ended_) return 0;
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
    const uInt room = stream_.avail_out;
    for (;;) {
      const int result = ::inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (result != Z_OK && result != Z_BUF_ERROR) {
        part_damaged(shown_name_, "its packed data is invalid");
      }
      if (stream_.avail_out < room) break;
      // Nothing came out: what went in is used up. Packed data that ends
      // before the deflated stream does is cut short.
      if (stream_.avail_in == 0) {
        const std::size_t got = refill(input_.data(), input_.size());
        if (got == 0) part_damaged(shown_name_, "its packed data is cut short");
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(got);
      }
    }
    return room - stream_.avail_out;
  }

 private:
  const std::string_view shown_name_;
  z_stream stream_{};
  std::vector<char> input_;
  bool ended_ = false;
};

ZipPartStream::ZipPartStream(const ZipArchive& archive, const ZipPart& part,
                             std::string_view shown_name)
    : archive_(archive), part_(part), shown_name_(shown_name), packed_left_(part.packed_size) {
  if (part_.flags & kEncrypted) {
    throw WorkbookError("The workbook's part " + shown_name_ +
                        " is encrypted, and this reader cannot decrypt it");
  }
  if (part_.method != kStored && part_.method != kDeflated) {
    throw WorkbookError("The workbook's part " + shown_name_ +
                        " is packed with a method this reader does not know (" +
                        std::to_string(part_.method) + ")");
  }
  // The sizes, checksum and method are the directory's: a local header may
  // leave them to a data descriptor after the data. Its name and extra field
  // tell where the data starts, which must end before the directory.
  const std::uint64_t directory_at = archive_.directory_at_;
  if (part_.header_at > directory_at || directory_at - part_.header_at < kLocalHeader) {
    part_damaged(shown_name_, "its local header is not where the directory says");
  }
  std::string header(kLocalHeader, '\0');
  archive_.file_.read(part_.header_at, header.data(), header.size());
  if (header.substr(0, 4) != kLocalHeaderSignature) {
    part_damaged(shown_name_, "its local header is not where the directory says");
  }
  next_at_ = part_.header_at + kLocalHeader + u16_at(header, 26) + u16_at(header, 28);
  if (next_at_ > directory_at || part_.packed_size > directory_at - next_at_) {
    part_damaged(shown_name_, "its data runs into the directory");
  }
  if (part_.method == kStored && part_.packed_size != part_.size) {
    part_damaged(shown_name_, "it is stored, yet its packed and unpacked sizes differ");
  }
  if (part_.method == kDeflated) inflater_ = std::make_unique<Inflater>(shown_name_);
}

ZipPartStream::~ZipPartStream() = default;

std::size_t ZipPartStream::read(char* buffer, std::size_t size) {
  const auto packed = [this](char* into, std::size_t most) {
    const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(most, packed_left_));
    archive_.file_.read(next_at_, into, got);
    next_at_ += got;
    packed_left_ -= got;
    return got;
  };
  return delivered(buffer,
                   inflater_ ? inflater_->inflate(buffer, size, packed) : packed(buffer, size));
}

std::size_t ZipPartStream::delivered(const char* buffer, std::size_t got) {
  if (got == 0) {
    if (unpacked_ != part_.size) {
      part_damaged(shown_name_, "it unpacks to fewer bytes than its directory entry says");
    }
    if (crc_ != part_.crc) part_damaged(shown_name_, "its checksum does not match");
    return 0;
  }
  unpacked_ += got;
  // The size in the directory is the archive's claim, which the ratio guard
  // and the budget weighed; the bytes are the truth, and bytes past the
  // claim are damage, not size.
  if (unpacked_ > part_.size) {
    part_damaged(shown_name_, "it unpacks to more bytes than its directory entry says");
  }
  crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer), got));
  return got;
}

}  // namespace velmo::excel
