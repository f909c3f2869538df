#include "output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <streambuf>
#include <system_error>
#include <vector>

namespace qelc {
namespace {

// Paths are quoted and escaped, so that a message stays on one line.
std::string quoted(const std::string& path) { return fmt::format("{:?}", path); }

constexpr const char* OPEN = "cannot open {} for writing";
constexpr const char* WRITE = "cannot write {}";

// `what` holds one {} for the path.
OutputFailure failure(std::string_view what, const std::string& path, int error) {
  return OutputFailure(
      fmt::format("{}: {}", fmt::format(fmt::runtime(what), quoted(path)), std::generic_category().message(error)));
}

// A stream buffer over a file descriptor that remembers the first write error.
class DescriptorBuffer final : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  // The errno of the first failed write, or 0.
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0 && error_ == 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno != EINTR) {
          error_ = errno;
        }
        continue;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  int fd_;
  int error_{0};
  std::array<char, 1 << 16> buffer_{};
};

// Runs `write` into `fd`; returns the errno of the first failed write, or 0.
int write_to(int fd, const std::function<void(std::ostream&)>& write) {
  DescriptorBuffer buffer(fd);
  std::ostream stream(&buffer);
  write(stream);
  stream.flush();
  return buffer.error() != 0 ? buffer.error() : (stream ? 0 : EIO);
}

// An open descriptor, closed on every path; its file, when named, is removed
// unless kept.
class OpenFile {
 public:
  OpenFile(int fd, std::string remove) : fd_(fd), path_(std::move(remove)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  [[nodiscard]] int fd() const { return fd_; }
  // Closes the descriptor; returns the errno of a failed close, or 0.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  void keep() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

void write_directly(const std::string& path, const std::function<void(std::ostream&)>& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    throw failure(OPEN, path, errno);
  }
  OpenFile file(fd, "");
  if (const int error = write_to(fd, write); error != 0) {
    throw failure(WRITE, path, error);
  }
  if (const int error = file.close(); error != 0) {
    throw failure(WRITE, path, error);
  }
}

void write_replacing(const std::string& shown, const std::filesystem::path& target, mode_t mode,
                     const std::function<void(std::ostream&)>& write) {
  if (!target.has_filename()) {
    throw failure(OPEN, shown, EISDIR);
  }
  // A dot file beside the target: the rename stays within one file system.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    throw failure(OPEN, shown, errno);
  }
  OpenFile file(fd, name.data());
  if (::fchmod(fd, mode) != 0) {
    throw failure(OPEN, shown, errno);
  }
  if (const int error = write_to(fd, write); error != 0) {
    throw failure(WRITE, shown, error);
  }
  if (::fsync(fd) != 0) {
    throw failure(WRITE, shown, errno);
  }
  if (const int error = file.close(); error != 0) {
    throw failure(WRITE, shown, error);
  }
  if (::rename(name.data(), target.c_str()) != 0) {
    throw failure("cannot replace {}", shown, errno);
  }
  file.keep();
}

// Permissions for a new file: what the process's umask leaves of rw-rw-rw-.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

void emit_output(const std::string& path, Io& io, const std::function<void(std::ostream&)>& write) {
  if (path == "-") {
    write(io.out);
    io.out.flush();
    if (!io.out) {
      throw OutputFailure("cannot write to standard output");
    }
    return;
  }
  if (path.empty()) {
    throw failure(OPEN, path, ENOENT);
  }
  std::filesystem::path target = path;
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    std::error_code error;
    if (auto resolved = std::filesystem::canonical(target, error); !error) {
      target = std::move(resolved);
    }
  }
  if (::stat(target.c_str(), &status) != 0) {
    write_replacing(path, target, new_file_mode(), write);
  } else if (S_ISREG(status.st_mode)) {
    write_replacing(path, target, status.st_mode & 07777, write);
  } else if (S_ISDIR(status.st_mode)) {
    throw failure(OPEN, path, EISDIR);
  } else {
    write_directly(path, write);
  }
}

}  // namespace qelc
