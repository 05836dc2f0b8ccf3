#include "application/lan/lan_file_upload.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "application/lan/lan_file_download.h"
#include "application/lan/lan_worker.h"
#include "files/lan_sha256.h"
#include "files/linux_archive_file.h"
#include "files/remote_files_failure.h"
#include "files/safe_file_system.h"
#include "platform/text.h"

namespace velmora {

namespace {

constexpr std::size_t kUploadReadBlock = 1 << 20;

}  // namespace

std::string LanFileUpload::send(const std::string& url, const std::string& file, const std::string& fileName,
                                const LanFileStatus& facts, const std::string& contentType,
                                const RemoteFileCancellation& cancellation,
                                const std::function<void(std::int64_t)>& progress, const LanHttpLimits& limits) {
  try {
    LanHttpClient client(cancellation, limits);
    LanSha256 sha(LanSha256::kDefaultBlockSize);
    cancellation.throwIfCancelled();
    safe_fs::Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open upload source");
    const std::int64_t size = facts.stamp.size;
    std::int64_t sent = 0;
    std::string digest;

    LanHttpExchange put;
    put.method = "PUT";
    put.url = url;
    put.headers = {"Content-Type: " + contentType};
    put.uploadSize = size;
    put.read = [&](std::span<char> room) -> std::size_t {
      cancellation.throwIfCancelled();
      if (sent >= size) return 0;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(std::min(room.size(), kUploadReadBlock)), size - sent));
      ssize_t got;
      do {
        got = ::pread(fd.get(), room.data(), want, static_cast<off_t>(sent));
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw std::system_error(errno, std::generic_category(), "read upload source");
      if (got == 0) throw RemoteFileIntegrityFailure("文件在传输过程中发生变化，请重试");
      sha.add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(room.data()),
                                            static_cast<std::size_t>(got)));
      sent += got;
      progress(sent);
      if (sent == size) {
        // The file must still be the one the caller looked at: same type, size and times.
        const LanFileStatus now{std::filesystem::file_type::regular, LinuxArchiveFile::pathStamp(file, false)};
        if (!sameLanFile(now, facts)) throw RemoteFileIntegrityFailure("本地文件在传输过程中发生变化，请重试");
        digest = sha.finish();
      }
      return static_cast<std::size_t>(got);
    };
    put.onHeaders = [&](const LanHttpReply& reply) {
      if (reply.status != 201 && reply.status != 202) {
        if (reply.header("x-upload-rejection") == std::string("name-conflict")) {
          throw RemoteFilesFailure("目标目录已有同名文件");
        }
        throw RemoteFilesFailure("对方未接收文件，请检查目标目录和共享权限");
      }
      if (size == 0 && digest.empty()) digest = sha.finish();
      if (const auto reported = reply.header("x-upload-sha256"); reported && *reported != digest) {
        throw RemoteFileIntegrityFailure("发送和接收端的文件校验结果不同，请重新发送");
      }
      return LanHttpExchange::Body::discard;
    };
    client.run({&put});
    LanHttpClient::check(put);
    const std::optional<std::string> stored = put.reply.header("x-upload-file-name");
    if (!stored || stored->empty()) return fileName;
    const std::optional<std::string> decoded = text::percentDecode(*stored);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return fileName;
    return *decoded;
  } catch (const LanHttpConnectError& connect) {
    throw RemoteUploadConnectFailure(connect.timedOut() ? "对方的局域网上传端口未响应"
                                                        : "无法连接对方的局域网上传端口");
  } catch (const LanHttpSocketError&) {
    throw RemoteFilesFailure("上传连接中断，请检查两台电脑的局域网连接");
  } catch (const LanHttpProtocolError&) {
    throw RemoteFilesFailure("上传连接中断，请检查两台电脑的局域网连接");
  } catch (const LanHttpTimeout&) {
    throw RemoteFilesFailure("局域网上传超时，请稍后重试");
  }
}

QCoro::Task<QString> LanFileUpload::run(std::shared_ptr<RemoteFileCancellation> cancellation, QString file,
                                        QString fileName, LanFileStatus facts, QString contentType,
                                        std::function<void(std::int64_t)> progress, QString uploadUrl) {
  const std::string url = lanUri(uploadUrl);
  const LanHttpLimits limits = limits_;
  std::function<std::string(const RemoteFileCancellation&, const std::function<void(std::int64_t)>&)> body =
      [url, file = file.toStdString(), name = fileName.toStdString(), facts, type = contentType.toStdString(), limits](
          const RemoteFileCancellation& token, const std::function<void(std::int64_t)>& report) {
        return send(url, file, name, facts, type, token, report, limits);
      };
  LanWorkerOptions options;
  options.onBytes = std::move(progress);
  const std::string stored =
      co_await runLanWorker<std::string>(std::move(body), std::move(cancellation), std::move(options));
  co_return QString::fromStdString(stored);
}

}  // namespace velmora
