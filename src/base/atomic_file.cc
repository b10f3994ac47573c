/*
 * Writes a file by filling "<path>.tmp", flushing it with fsync and renaming it over the target,
 * so a reader finds either the old content or the new one, never a partial file. readFile reads in
 * 64 KiB chunks until end of file. Both report failures through osError as "op path: system
 * message".
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

Error osError(std::string_view op, std::string_view path, int e) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(e);
  return Error(std::move(text));
}

Error writeFileAtomic(const std::string& path, std::string_view content) {
  // The temporary file sits beside the target, so the rename stays within one file system.
  const std::string tmp = path + ".tmp";
  // O_TRUNC discards anything left by an earlier failed write. The 0600 mode applies only when the
  // file is created, and the umask can narrow it further.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", tmp, errno);
  size_t done = 0;
  while (done < content.size()) {
    // write may accept fewer bytes than asked; the loop resumes at done, and EINTR simply retries.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return osError("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before the rename, so the data is on disk before the name points at it.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osError("write", tmp, e);
  }
  // If the rename fails, the target keeps its old content and the temporary file is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osError("rename", tmp, e);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    // A read of zero bytes means end of file; an empty file gives an empty string.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vx
