#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QTcpSocket;
class QUdpSocket;
class QWebSocket;
class QWebSocketServer;

namespace velmora::stand_in {

// One HTTP request as the stand-in received it.
struct RecordedRequest {
  QByteArray method;
  QString path;  // without the query, as sent (percent-encoded), e.g. "/api/v1/users/profile"
  QString query;
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;

  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
  // The body as JSON (discarded value when it is not JSON).
  nlohmann::ordered_json json() const;
};

// A canned answer for one method and path.
struct ScriptedReply {
  int status = 200;
  QByteArray body;
  QByteArray contentType = "application/json";
  std::chrono::milliseconds delay{0};                 // real time before answering; keep it short
  bool drop = false;                                  // close the connection instead of answering
  bool hang = false;                                  // never answer (the client's time-out must end it)
  bool stallBody = false;                             // stop reading the request once its headers are in, never answer
  int times = -1;                                     // how many requests it answers; -1: every one
  bool chunked = false;                               // send the body in chunks, without a Content-Length
  QList<QPair<QByteArray, QByteArray>> headers = {};  // extra reply headers (e.g. Location)
  std::optional<qint64> declaredLength = {};          // a Content-Length other than the body's; closes after the body
  bool unframed = false;                              // no length, no chunks: the body ends with the connection

  static ScriptedReply json(int status, const nlohmann::ordered_json& body);
  // A reply that is not JSON (an HTML error page, an empty 5xx, …).
  static ScriptedReply plain(int status, const QByteArray& body);
};

struct StandInAccount {
  QString phone;
  QString password;
  // A session token the account already holds (a stored session to restore). It also names the
  // account in the helpers below; every sign-in hands out a fresh token of its own.
  QString token;
  nlohmann::ordered_json profile;  // the "data" of GET /users/profile, e.g. {id, nickname}
};

// A manifest the stand-in holds for one share.
struct StandInManifest {
  QString generation;
  QString hash;
  std::int64_t itemCount = 0;
  nlohmann::ordered_json files;  // the entry objects as uploaded
  int batches = 0;
};

// A text message of an exact size, for the sockets' size limits: an event envelope whose payload
// is padded with `fill` (a character of one to three UTF-8 bytes) to exactly `bytes` UTF-8
// bytes, sent in frames of at most `frameBytes` (0: all of it in one frame; a multiple of the
// fill's length keeps every character within one frame).
struct SizedMessage {
  qint64 bytes = 0;
  qint64 frameBytes = 0;
  QChar fill = u'x';
  QString type = QStringLiteral("sized");
};

// What the relay serves for the relay requests of one remote file (setRelayFile): `answer` is
// the reply to a GET of the request's media URL (its body the file's bytes).
struct StandInRelayFile {
  enum class Readiness {
    atOnce,     // the request is "ready" when it is made
    onPoll,     // "uploading" until the `readyAfterPolls`-th read of the request, then "ready"
    onCommand,  // "pending" until readyFileRequest or endFileRequest
  };
  ScriptedReply answer;
  Readiness readiness = Readiness::onCommand;
  int readyAfterPolls = 1;
  std::optional<std::int64_t> fileSize;  // the record's file_size; none: the body's size
};

// An upload task of this computer as the service saw it.
struct StandInUploadTask {
  bool refuseClaim = false;  // the claim is answered 409
  bool claimed = false;
  std::optional<nlohmann::ordered_json> completed;  // the body of the completion report
  std::optional<QString> failed;                    // its "error_message"
  bool cancelled = false;
};

// A pre-login binding the service knows: the public key that signs its heartbeats.
struct StandInPreloginBinding {
  QString installationId;
  QString deviceId;
  qint64 keyVersion = 0;
  QByteArray publicKey;  // base64url of the 65-byte point
  bool revoked = false;
};

// One pre-login heartbeat as it arrived and what it was answered.
struct StandInPreloginHeartbeat {
  qint64 atMs = 0;  // steady clock since the stand-in started
  int status = 0;
  QByteArray body;
};

enum class QrSessionStatus { pending, scanned, confirmed, exchanged, expired, cancelled };

struct StandInQrSession {
  QString id;
  QString nonce;
  QString exchangeCode;
  QString deviceId;
  QString token;  // names the account that confirmed it; the exchange hands out a fresh token
  QrSessionStatus status = QrSessionStatus::pending;
};

// A remote-desktop session the stand-in brokers between the computer that asks to view (its
// account's token) and the host computer.
struct StandInRemoteSession {
  std::int64_t id = 0;  // 0: the stand-in picks the next one
  QString token;
  std::int64_t computerId = 0;
  QString sessionKind = QStringLiteral("desktop");
  QString transport = QStringLiteral("native_rtc");
  QString challenge;
  QDateTime expiresAt;
  // pending, approved, starting, connected, or an ending: closed, failed, rejected, expired.
  QString status = QStringLiteral("pending");
  QString failureCode;
  QStringList statusPosts;  // every status posted to it, in order, refused ones too
  // The host's proof of the challenge, once it has given one.
  QString hostPublicKey;
  QString hostSignature;
  int claims = 0;  // credentials handed out (one at most)
  // Sessions another device asked of a host computer (requestRemoteSession): the host's device
  // and the asking device as the host's events and pending list name them.
  QString hostDeviceId;
  QString controllerDeviceId;
  QString controllerDeviceName;
  QString controllerNickname;
  QDateTime requestedAt;

  bool ended() const;
};

// The local stand-in of the maker's service for tests and demos: a real HTTPS and WSS server on
// 127.0.0.1 with a certificate authority made at start. Serves the sign-in, profile, sign-out,
// heartbeat, device list and QR-login endpoints under /api/v1, the account socket /api/v1/ws and
// the QR-login sockets. Every answer can be scripted; every request is recorded.
class ServiceStandIn : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kApiPath = "/api/v1";

  explicit ServiceStandIn(QObject* parent = nullptr);
  ~ServiceStandIn() override;

  // Listens on 127.0.0.1 (port 0: any free port) and writes the CA to a temporary file.
  bool start(quint16 port = 0, QString* error = nullptr);
  quint16 port() const;
  QUrl apiBase() const;                       // https://127.0.0.1:<port>/api/v1
  QString caPath() const { return caPath_; }  // PEM of the test CA
  QList<QSslCertificate> caCertificates() const;

  // Accounts and tokens.
  void addAccount(const StandInAccount& account);
  // Every authenticated call with this token is answered 401 (sockets refuse it too).
  void rejectToken(const QString& token);
  bool tokenRevoked(const QString& token) const { return revoked_.contains(token); }
  // The token of the newest sign-in (password or QR exchange): random, one per sign-in; a
  // sign-out revokes only the token it was made with.
  QString lastIssuedToken() const { return lastIssued_; }

  // Scripted answers for a method and a path under /api/v1 (e.g. "POST", "/auth/logout"); the
  // newest script of a path answers first; spent scripts are dropped.
  void script(const QByteArray& method, const QString& path, ScriptedReply reply);
  void clearScripts();
  // The release web host, outside /api/v1: GET "/releases/<name>" answers a stored file (the
  // manifest at kReleaseManifestPath). scriptRelease() overrides one path like script().
  static constexpr const char* kReleaseManifestPath = "/releases/windows-prod-manifest.json";
  void setReleaseFile(const QString& path, QByteArray bytes);
  void scriptRelease(const QString& path, ScriptedReply reply);
  QUrl releaseUrl(const QString& path) const;  // https://127.0.0.1:<port><path>
  int releaseRequests(const QString& path) const;
  // Accepts TCP connections but never starts TLS (for connect time-outs).
  void setStallHandshake(bool stall) { stallHandshake_ = stall; }
  // Request bodies above this size are refused with 413 (64 MiB unless set; benchmarks upload more).
  void setMaxBodyBytes(qint64 bytes) { maxBodyBytes_ = bytes; }

  // Recorded HTTP requests, oldest first.
  const std::vector<RecordedRequest>& requests() const { return requests_; }
  std::vector<RecordedRequest> requestsTo(const QString& path) const;  // path under /api/v1
  void clearRequests() { requests_.clear(); }
  // Connections the server has accepted (TLS or not), for waiting in tests.
  int acceptedConnections() const { return accepted_; }

  // Shared-pool publishing: the folder records as last posted (with their "id"), and the
  // committed manifest of a share.
  nlohmann::ordered_json sharedFolders() const;
  std::optional<StandInManifest> committedManifest(const QString& localId) const;
  int abortedManifests() const { return abortedManifests_; }
  // The list a GET of ".../pending" or ".../recent" under the p2p-session, remote-session or
  // file-request paths answers (e.g. "/warehouse/computers/file-requests/pending"); posts there
  // are accepted and recorded.
  void setTransferList(const QString& path, nlohmann::ordered_json list);
  // Upload tasks: a task is claimed once (later claims get 409), then completed, failed or
  // cancelled; scripts of the same paths take precedence.
  std::optional<StandInUploadTask> uploadTask(std::int64_t id) const;
  void refuseUploadClaim(std::int64_t id);

  // LAN read tickets of folders (POST .../folders/{folder}/lan-archive-ticket): the minter
  // makes the ticket address for (computer, folder, relative path), as the owner's LAN server
  // will take it; without a minter, or when it gives nothing, the computer is offline (409).
  using ArchiveTicketMinter =
      std::function<std::optional<QString>(std::int64_t computer, std::int64_t folder, const QString& relativePath)>;
  void setArchiveTicketMinter(ArchiveTicketMinter minter) { archiveTickets_ = std::move(minter); }
  // LAN folder uploads: with a minter, a POST of an archive task that is no pull (into a share
  // or a receive folder) opens a "pending" task of transport "lan_archive" whose upload URL the
  // minter makes from the task's id and body (with the receiving "computer_id" added); nothing
  // from it gives a task without a URL.
  using ArchiveUploadMinter =
      std::function<std::optional<QString>(std::int64_t taskId, const nlohmann::ordered_json& task)>;
  void setArchiveUploadMinter(ArchiveUploadMinter minter) { archiveUploads_ = std::move(minter); }
  // Replaces fields of an upload task (its status and stored name, say).
  void updateShareUpload(std::int64_t id, const nlohmann::ordered_json& fields);
  // A share's listing given whole: GET {folder}/files answers the entries whose "parent_path"
  // is the query's, as they are (a test may give wrong ones on purpose).
  void setFolderListing(std::int64_t computerId, std::int64_t folderId, nlohmann::ordered_json entries);

  // The account's computers as GET /warehouse/computers answers them ("data"."computers"); the
  // token names the account (its own token, or one of its sign-ins).
  void setComputers(const QString& token, nlohmann::ordered_json computers);
  // Back to the computers as their heartbeats describe them.
  void clearComputers(const QString& token);
  // The platform the lists give the computer whose heartbeats carry this name, in place of the
  // one it reported (a Linux demo computer shown as a Mac host, say).
  void presentPlatform(const QString& computerName, const QString& platform) {
    presentedPlatforms_[computerName] = platform;
  }
  // The computer of that name listed as if it slept: offline, saved, with this wake address,
  // whatever its heartbeats say.
  void putToSleep(const QString& computerName, const QString& wakeAddress) { asleep_[computerName] = wakeAddress; }
  // The device whose heartbeats carry this name, or "".
  QString deviceNamed(const QString& name) const;

  // Peer-to-peer sessions brokered between a device that asks (the test, or an offering
  // computer through POST /warehouse/computers/p2p-sessions, which names the share by computer
  // and folder id and gets the source's size and time from its manifest) and this
  // computer: opening one pushes "warehouse_p2p_session.created" ({device_id, payload: record}) to
  // the account's sockets; this computer's answer, candidates and status update the record and
  // push "warehouse_p2p_session.updated"; a status post on an ended session is refused (409).
  std::int64_t openP2PSession(const QString& token, const QString& deviceId, nlohmann::ordered_json record);
  std::optional<nlohmann::ordered_json> p2pSession(std::int64_t id) const;
  // The asking device's moves: its candidates (appended) and its own final status.
  void addP2PMobileCandidates(std::int64_t id, const QStringList& candidates);
  // `announce` false changes the record without an event (a status this computer finds only by asking).
  void setP2PStatus(std::int64_t id, const QString& status, const QString& errorMessage = {}, bool announce = true);
  // Sessions opened by this computer as the asking device: POST /warehouse/computers/p2p-sessions
  // ({computer_id, folder_id, relative_path, offer_sdp}, with "mode" and "range" for the other
  // kinds) makes a record for the computer's device and the share's local id, with the source's
  // size and time for a range session; its candidates come with role "mobile" and its final
  // status as any status post. Shares not named here are left to the other handlers.
  void addP2PShare(std::int64_t computerId, const QString& deviceId, std::int64_t folderId, const QString& localId);
  void setP2PSource(std::int64_t folderId, const QString& relativePath, std::int64_t size, const QString& modifiedAt);
  // The answering computer's moves, when a test plays it: its answer and its whole candidate list.
  void setP2PAnswer(std::int64_t id, const QString& answerSdp, bool announce = true);
  void setP2PComputerCandidates(std::int64_t id, const QStringList& candidates, bool announce = true);
  // Every status post a session got, oldest first (status and error message).
  std::vector<std::pair<QString, QString>> p2pStatusPosts(std::int64_t id) const;

  // Remote files as the account's other computers offer them. GET /warehouse/computers/
  // shared-items answers the list set here for the account ("computers"); without one, one entry
  // per device that published shares: its computer id, the name, LAN address and capability flags
  // of its last heartbeat, and its shares as "items". GET {folder}/files lists the share's
  // committed manifest entries under "parent_path"; file and archive tickets answer a URL under
  // the device's LAN address; POST {file}/request opens a relay request (GET and cancel under
  // /warehouse/computers/file-requests/{id}).
  void setSharedItems(const QString& token, nlohmann::ordered_json computers);
  // The computer id of a device: 1, 2, … in the order the stand-in first saw them.
  std::int64_t computerIdOf(const QString& deviceId);
  std::optional<nlohmann::ordered_json> fileRequest(std::int64_t id) const;
  // Replaces fields of a relay request (its status and media_url, say).
  void updateFileRequest(std::int64_t id, const nlohmann::ordered_json& fields);
  // Upload tasks into another computer's share or receive folder: POST {folder}/uploads and
  // /warehouse/computers/{computer}/inbox/uploads open a "pending" task holding the body's keys
  // ("transport" "pull" for a pull); GET uploads/{id} and uploads/pending?device_id= (tasks for
  // that device's computer) read them; cancel and fail end them.
  std::optional<nlohmann::ordered_json> shareUpload(std::int64_t id) const;
  // Pull tasks for a device, as another device registered them: `task` holds the record's keys
  // ("transport" "pull" or "pull_archive", "inbox", "source", "archive_source", …). It starts
  // "pending"; its claim (archive-claim) moves it to "uploading" and is refused (409) in any
  // other status; complete, fail and cancel end it. setUploadStatus changes it as the service
  // would (e.g. "expired").
  std::int64_t addPullTask(const QString& deviceId, nlohmann::ordered_json task);
  void setUploadStatus(std::int64_t id, const QString& status);
  // A LAN task gets "upload_url": the receiver's heartbeat lan_base_url + "/uploads?ticket=…",
  // signed with its heartbeat's lan_access_token (no LAN address or key: none); every change of
  // a task is pushed as "warehouse_computer_upload.updated" ({device_id: the executing
  // computer's device, payload: task}) to all account
  // sockets (service_stand_in_uploads.cpp).
  void addUploadAddress(nlohmann::ordered_json& task, const QString& targetDevice);
  void announceUpload(const nlohmann::ordered_json& task, const char* type = "warehouse_computer_upload.updated");
  // A pull task of a share upload or a send whose "source_folder_id" names a published file
  // share (a temporary source share, say) gets that file as its "source" entry, with the
  // owner's computer id and the folder id; once opened, the task is pushed to the account's
  // sockets as "warehouse_computer_upload.created" for the executing computer
  // (service_stand_in_pulls.cpp).
  void openPullTask(nlohmann::ordered_json& task, const QString& targetDevice);
  // Ends a task as its receiver would: "completed" with the stored name, else with the error.
  void finishShareUpload(std::int64_t id, const QString& status, const QString& storedName = {},
                         const QString& errorMessage = {});
  // Relay requests the stand-in serves itself: POST {file}/request for a file named here makes a
  // request whose media URL (https://127.0.0.1:<port>/relay/…, no session needed) answers as
  // given; reads of the request count as polls; readiness and endings can be announced as
  // "warehouse_file_request.updated" ({device_id, payload: record}) to the asking account.
  void setRelayFile(std::int64_t folderId, const QString& relativePath, StandInRelayFile file);
  void readyFileRequest(std::int64_t id, bool announce = true);
  void endFileRequest(std::int64_t id, const QString& status, bool announce = true);
  std::optional<std::int64_t> lastFileRequest() const;
  int relayFetches(std::int64_t id) const;
  // LAN file tickets (POST {file}/ticket): the minter makes the ticket URL for (computer, folder,
  // relative path) as the owner's LAN server takes it; nothing refuses the ticket (409).
  using FileTicketMinter =
      std::function<std::optional<QString>(std::int64_t computer, std::int64_t folder, const QString& relativePath)>;
  void setFileTicketMinter(FileTicketMinter minter) { fileTickets_ = std::move(minter); }
  // Without a minter: on, file tickets are real ones, as the service mints them: claims of the
  // share's local id and the path, signed with the LAN key of the owner's last heartbeat, for
  // the port of its LAN address on 127.0.0.1 (every computer of the stand-in runs on this
  // machine), and the shared-items listing gives each computer's LAN address there too, so
  // that tickets point at the computer's listed LAN endpoint; off (the default), a URL no LAN
  // server knows, and the LAN addresses as published.
  void setRealLanTickets(bool real) { realLanTickets_ = real; }
  // The URL of a real file ticket for a file of a published share, or nothing when its owner
  // has not published a LAN address and key.
  std::optional<QString> mintFileTicket(const QString& localId, const QString& relativePath);
  // Without a thumbnail-ticket minter and with real LAN tickets: the ticket object ({url,
  // expires_at}) for the thumbnails of one folder of a published share, signed as a file ticket.
  std::optional<nlohmann::ordered_json> mintThumbnailTicket(std::int64_t folderId, const QString& prefix) const;

  // Fetches a shared file as a phone on the LAN does: a file ticket for `relativePath` of the
  // share named `share` (its name, or its local id; a shared file's path is its own name), then
  // a GET of the ticket's URL from the owner's LAN server. The body goes to `file`. `done` gets one line: "ok <bytes>
  // <sha-256>", or "failed <why>".
  void phoneFetch(const QString& share, const QString& relativePath, const QString& file,
                  std::function<void(QString result)> done);

  // Delete tasks of moves between computers (service_stand_in_delete.cpp). PUT
  // /warehouse/computers/delete-tasks/{id} ({source_id, folder_id, relative_path, directory,
  // disposition}) opens a "pending" task for the computer that published the share, naming the
  // share by its local id; GET .../pending lists the calling computer's (its session device's)
  // "pending" and "ready" tasks, GET .../{id} one task; POST .../{id}/prepare (pending to
  // prepared, with content_digest and source_stamp), authorize (prepared to ready, keeping the
  // digest), claim (ready to claimed), receipt ("deleted" from claimed; "source_changed" or
  // "delete_failed" from any open status, to failed) and cancel (any open status to cancelled);
  // every other move is refused (409). Creating and authorizing push
  // "warehouse_computer_delete_pending" ({device_id: the source's device, payload: task}) to the
  // creator's account.
  std::optional<nlohmann::ordered_json> deleteTask(const QString& id) const;
  std::optional<QString> authorizedDeleteDigest(const QString& id) const;
  // A task as if an exporter had created it with `token`: the record's defaults ("pending",
  // trash, no digest) overridden by `fields`.
  void addDeleteTask(const QString& id, const QString& sourceDevice, const QString& token,
                     nlohmann::ordered_json fields);
  // The next `times` calls of one step ("create", "pending", "status", "prepare", "authorize",
  // "claim", "receipt", "cancel") are answered `status` and change nothing.
  void failDeleteTaskCalls(const QString& step, int status, int times = 1);

  // The shared pool's change notice: while on, every accepted publication, withdrawal or
  // manifest commit of a share pushes "warehouse_shared_changed" ({device_id, local_id}) to the
  // account's sockets (service_stand_in_pool.cpp).
  void setAnnounceShareChanges(bool announce) { announceShareChanges_ = announce; }

  // Account sockets; a token that names an account counts every socket of its sign-ins.
  int socketCount(const QString& token = {}) const;
  // Sends one raw text message to every account socket of the token (or of the account it names).
  int pushRaw(const QString& token, const QString& text);
  // Sends {event_id, type, payload}; a fresh event id when `eventId` is empty. Returns the id.
  QString pushEvent(const QString& token, const QString& type, const nlohmann::ordered_json& payload,
                    QString eventId = {});
  void dropSockets();
  void setRefuseSockets(bool refuse) { refuseSockets_ = refuse; }
  // Every account socket's received text messages, oldest first.
  const QStringList& socketMessages() const { return socketMessages_; }
  // Sends one sized event to every account socket of the token; returns its event id.
  QString pushSized(const QString& token, const SizedMessage& message);
  // Pings received on every socket so far.
  int socketPings() const { return pings_; }
  // Whether sockets opened from now on answer pings (they do unless told otherwise); one that
  // does not still counts them, like a peer that is gone without closing.
  void setAnswerPings(bool answer) { answerPings_ = answer; }

  // Native RTC signalling (/warehouse/computers/remote-sessions/{id}/native-rtc/signal): a
  // session's sockets are paired, each text message going on to the session's other sockets.
  // A status other than 0 refuses the session's handshakes with it.
  void refuseSignal(std::int64_t session, int status) { signalRefusals_[session] = status; }
  int signalSocketCount(std::int64_t session) const;
  // Sends a text message to every signalling socket of the session, as the service would.
  int pushSignal(std::int64_t session, const QString& text);
  // Closes every signalling socket of the session with the close code.
  void closeSignal(std::int64_t session, int closeCode);
  // The text messages the session's sockets sent, oldest first.
  QStringList signalMessages(std::int64_t session) const;
  // While on, the moment a session has both ends' signalling sockets open the stand-in sends
  // each "remote_signal.ready" ({session_id, generation 0}), as the service does; off (the
  // default) a test sends it itself (pushSignal).
  void setSignalReady(bool send) { signalReady_ = send; }

  // Remote-desktop sessions. POST /warehouse/computers/remote-sessions opens one for a computer
  // of the account's list (400 "电脑已离线，请保持电脑助手运行" while it is offline) with a fresh
  // challenge and a lease of `setRemoteLeaseSeconds`; its state is read by id; a status post
  // moves it until it ends (then 409); the host's "native-rtc/ready" proof makes its credential
  // ready, and the one claim that follows gets it (later claims, and claims before the proof,
  // 409). Its ICE list is the one set below until it ends (then 403). Unknown ids answer 404,
  // posts included.
  std::int64_t addRemoteSession(StandInRemoteSession session);
  // A request of another device (the phone) for the computer of `hostDeviceId`: opens the
  // session ("requested" unless the record names another status) and pushes
  // "warehouse_remote_session.created" ({device_id: the host's device, payload: record}) to the
  // account's sockets. GET .../remote-sessions/pending?device_id= lists a host's sessions that
  // have not ended, unless setTransferList gave that path a list.
  std::int64_t requestRemoteSession(const QString& token, const QString& hostDeviceId, StandInRemoteSession session);
  // The session's record as events and lists carry it.
  nlohmann::ordered_json remoteSessionRecord(std::int64_t id) const;
  // Pushes "warehouse_remote_session.updated" with the session's record as it is now.
  void announceRemoteSession(std::int64_t id);
  std::optional<StandInRemoteSession> remoteSession(std::int64_t id) const;
  void setRemoteSessionStatus(std::int64_t id, const QString& status, const QString& failureCode = {});
  // The host's proof, as if the host had posted it.
  void proveRemoteHost(std::int64_t id, const QString& publicKey, const QString& signature);
  // The transport of sessions asked for with "native_rtc" (others get "webrtc").
  void setRemoteTransport(const QString& transport) { remoteTransport_ = transport; }
  void setRemoteLeaseSeconds(int seconds) { remoteLeaseSeconds_ = seconds; }

  // Wake-on-LAN, the service's LAN wake relay included: POST /warehouse/computers/{id}/wake for
  // a computer of the account's list is recorded; 409 without a relay (none at start), 422 when
  // the computer's "wake_on_lan_mac" is not six hex pairs joined by one of ':' or '-' throughout,
  // or is all zero or a group address; else one magic packet (six 0xFF bytes, then the six
  // address bytes 16 times: 102 bytes) goes by UDP from 127.0.0.1 to the relay, and the wake is
  // answered with the message "已发送唤醒请求" and `retry_after_seconds` as set (none: left out),
  // or 502 when the packet could not be sent.
  // The relay is an IPv4 address on 127.0.0.0/8 in dotted form and a port other than 0: anything
  // else is refused (false) and the relay stays as it was.
  bool setWakeRelay(const QString& address, quint16 port);
  void clearWakeRelay() { wakeRelay_.reset(); }
  void setWakeRetryAfter(nlohmann::ordered_json seconds) { wakeRetryAfter_ = std::move(seconds); }
  const std::vector<std::int64_t>& wakeRequests() const { return wakeRequests_; }

  // The ICE servers both lists serve: GET /rtc/ice-servers ("data": {servers, force_relay}) and
  // a session's native-rtc/ice ({servers}). Empty at start.
  void setIceServers(nlohmann::ordered_json servers, bool forceRelay = false) {
    iceServers_ = std::move(servers);
    forceRelay_ = forceRelay;
  }

  // The thumbnail relay: a device's request pushed to every socket of the account as
  // "warehouse_computer_thumbnail.requested" ({device_id, payload: entity}), and the answers
  // (PUT of the JPEG, or an empty body) in the order they arrived, by request id.
  QString pushThumbnailRequest(const QString& token, const QString& deviceId, const nlohmann::ordered_json& entity);
  struct ThumbnailAnswer {
    QString requestId;
    QByteArray contentType;
    QByteArray body;
  };
  const std::vector<ThumbnailAnswer>& thumbnailAnswers() const { return thumbnailAnswers_; }
  // Other devices' thumbnails as this computer asks for them (service_stand_in_thumbnails.cpp).
  // LAN thumbnail tickets (POST {folder}/thumbnail-ticket with {"prefix"}): the minter gives the
  // ticket object ({url, expires_at}) for (computer, folder, prefix); without a minter, or when
  // it gives nothing, the computer's LAN session is unavailable (409).
  using ThumbnailTicketMinter = std::function<std::optional<nlohmann::ordered_json>(
      std::int64_t computer, std::int64_t folder, const QString& prefix)>;
  void setThumbnailTicketMinter(ThumbnailTicketMinter minter) { thumbnailTickets_ = std::move(minter); }
  // Relayed thumbnails: POST {folder}/thumbnail-requests ({"path"}) for a file of a share named
  // by addP2PShare (its version from setP2PSource) or of a published share (from its manifest)
  // makes a request of 32 digits, asks the owner with pushThumbnailRequest ({id,
  // folder_local_id, path, file_size, modified_at}) and answers 202 {request_id}; GET
  // thumbnail-requests/{id} answers 202 until the owner's PUT, then 200 with its bytes (none
  // for an empty answer); the PUT also pushes "warehouse_computer_thumbnail.completed"
  // ({device_id: the asker's, payload: {id}}) to the asking account. Scripts answer first.

  // The last file uploaded for a file request (a multipart form with one "file" field).
  struct FileUpload {
    QString requestId;
    QByteArray fieldName;
    QString fileName;
    QByteArray contentType;
    QByteArray content;
  };
  std::optional<FileUpload> lastFileUpload() const { return lastFileUpload_; }

  // File requests a phone makes for a file of one of the account's computers, as that computer
  // serves them over the relay. Opening one records it for the device (id from the relay
  // requests' counter, "status" "pending" unless the record says otherwise, "device_id" set) and
  // pushes "warehouse_file_request.created" ({device_id, payload: record}) to the account's
  // sockets. For a device that has any: GET file-requests/pending?device_id= lists its pending
  // ones (oldest first), recent its latest 20 (newest first). GET file-requests/{id} reads one;
  // POST {id}/fail ends it "failed" with the body's error_message; POST {id}/upload takes the
  // form (as lastFileUpload) and ends it "completed", or answers 409 once the phone withdrew it
  // ("cancelled") or it expired ("expired", or "pending" past its "expires_at"). Every change
  // of status pushes "warehouse_file_request.updated" unless `announce` is false.
  std::int64_t openComputerFileRequest(const QString& token, const QString& deviceId, nlohmann::ordered_json record,
                                       bool announce = true);
  void setComputerFileRequestStatus(std::int64_t id, const QString& status, bool announce = true);
  std::optional<nlohmann::ordered_json> computerFileRequest(std::int64_t id) const;
  // Upload posts a request got (the refused ones too).
  int computerFileUploads(std::int64_t id) const;

  // Pre-login heartbeats: POST /warehouse/computers/prelogin-heartbeat without a session,
  // checked byte for byte and by signature against the binding of its installation; 204 when
  // it holds, 403 with "X-Orvane-Prelogin-Status: revoked" for a revoked binding, else 403.
  // Scripts of that path answer first (and are counted as heartbeats too).
  void addPreloginBinding(const StandInPreloginBinding& binding);
  bool revokePrelogin(const QString& installationId);
  // Enrolment with a session: POST prelogin/challenge hands out a challenge and the next key
  // version of the installation; prelogin/register checks the proof (and the old key's, when
  // the installation has a binding) for the device the token signed in from; prelogin/revoke
  // revokes one key version. The computer list marks a device "prelogin_online" while its
  // binding stands and its last heartbeat was accepted within 90 s.
  const std::vector<StandInPreloginBinding>& preloginBindings() const { return preloginBindings_; }
  // The device a restored token signs in from (sign-ins take theirs from the request).
  void setSessionDevice(const QString& token, const QString& deviceId) { sessionDevices_[token] = deviceId; }
  const std::vector<StandInPreloginHeartbeat>& preloginHeartbeats() const { return preloginHeartbeats_; }
  void setPreloginObserver(std::function<void(const StandInPreloginHeartbeat&)> observer) {
    preloginObserver_ = std::move(observer);
  }

  // QR login: the phone's side.
  std::vector<StandInQrSession> qrSessions() const;
  std::optional<StandInQrSession> newestQrSession() const;
  int qrSocketCount(const QString& sessionId = {}) const;
  bool qrScan(const QString& sessionId);
  bool qrConfirm(const QString& sessionId, const QString& token);
  bool qrExpire(const QString& sessionId);
  // Sends one sized event (payload with the session's `session_id`) to the session's QR sockets.
  QString pushQrSized(const QString& sessionId, const SizedMessage& message);
  // Seconds of validity in the creation reply (`expires_in`).
  void setQrExpiresIn(int seconds) { qrExpiresIn_ = seconds; }

 signals:
  void requestRecorded(const QString& path);
  void socketsChanged();
  void p2pSessionChanged(qint64 id);
  // A QR sign-in's socket is open: confirming the session now reaches its app.
  void qrSocketOpened(const QString& sessionId);
  // A computer of the account asked for a lease (POST remote-sessions) and got this session;
  // emitted before the answer goes out, so a test playing the host may prove it at once.
  void remoteSessionOpened(qint64 id);

 private slots:
  void pingArrived();

 private:
  class Listener;
  struct Connection;
  struct Socket {
    QWebSocket* socket = nullptr;
    QString token;                   // account sockets
    QString qrSession;               // QR-login sockets
    std::int64_t signalSession = 0;  // native RTC signalling sockets
  };
  QString pushSizedTo(const SizedMessage& message, const QString& qrSession,
                      const std::function<bool(const Socket&)>& addressed);
  void watchPings(QWebSocket* ws);
  struct PendingUpgrade {
    QString path;
    QString token;
    QString qrSession;
    std::int64_t signalSession = 0;
  };
  // The session of a signalling socket path, or 0.
  static std::int64_t signalSessionOf(const QString& path);
  void signalMessage(QWebSocket* from, std::int64_t session, const QString& text);
  std::map<std::int64_t, int> signalRefusals_;
  std::map<std::int64_t, QStringList> signalMessages_;
  bool signalReady_ = false;
  void signalSocketOpened(std::int64_t session);

  void incoming(qintptr descriptor);
  void readFrom(Connection* connection);
  void handleRequest(Connection* connection, RecordedRequest request);
  bool handleUpgrade(Connection* connection, const RecordedRequest& request);
  ScriptedReply answer(const RecordedRequest& request);
  void respond(Connection* connection, const ScriptedReply& reply);
  void closeConnection(Connection* connection);
  void acceptSocket();
  QString bearerToken(const RecordedRequest& request) const;
  // The account a live token signs in as; none for an unknown or revoked token.
  const StandInAccount* accountFor(const QString& token) const;
  // The account a token names, revoked or not: its own token or one of its sign-ins.
  const StandInAccount* accountNamed(const QString& token) const;
  // The account's own token, which reaches every socket of its sign-ins (pushEvent).
  QString accountTokenOf(const QString& token) const;
  bool socketOf(const Socket& open, const QString& token) const;
  QString issueToken(const StandInAccount& account);
  void pushQr(const QString& sessionId, const QString& type);
  StandInQrSession* qrSession(const QString& id);

  std::optional<FileUpload> lastFileUpload_;
  std::vector<ThumbnailAnswer> thumbnailAnswers_;
  ThumbnailTicketMinter thumbnailTickets_;
  struct RelayedThumbnail {
    QString token;  // the asker's
    std::optional<QByteArray> answer;
  };
  std::map<QString, RelayedThumbnail> relayedThumbnails_;
  std::int64_t nextThumbnailRequest_ = 1;
  std::optional<ScriptedReply> answerThumbnails(const QString& method, const QString& path,
                                                const RecordedRequest& request, const QString& token);
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<QWebSocketServer> sockets_;
  QByteArray serverCertificatePem_;
  QByteArray serverKeyPem_;
  QByteArray caPem_;
  QString caDir_;
  QString caPath_;
  std::map<Connection*, std::unique_ptr<Connection>> connections_;
  std::vector<StandInAccount> accounts_;
  QSet<QString> revoked_;
  std::map<QString, std::size_t> issued_;  // sign-in token -> index in accounts_
  QString lastIssued_;
  std::map<QString, std::deque<ScriptedReply>> scripts_;
  std::map<QString, QByteArray> releaseFiles_;
  std::map<QString, std::deque<ScriptedReply>> releaseScripts_;
  ScriptedReply answerRelease(const RecordedRequest& request);
  std::optional<ScriptedReply> answerSharing(const QString& method, const QString& path,
                                             const RecordedRequest& request);
  void announceShareChange(const QString& method, const QString& path, const RecordedRequest& request,
                           const ScriptedReply& reply, const QString& token);
  bool announceShareChanges_ = false;
  ScriptedReply answerPreloginHeartbeat(const RecordedRequest& request);
  std::optional<ScriptedReply> answerPreloginEnrolment(const QString& method, const QString& path,
                                                       const RecordedRequest& request, const QString& token);
  nlohmann::ordered_json withPreloginOnline(nlohmann::ordered_json computers) const;
  struct PreloginChallenge {
    QString installationId;
    QByteArray publicKey;
    qint64 keyVersion = 0;
    QString token;
  };
  std::map<QByteArray, PreloginChallenge> preloginChallenges_;
  std::map<QString, qint64> preloginSeen_;  // device id -> ms of its last accepted heartbeat
  std::map<QString, QString> sessionDevices_;
  std::vector<StandInPreloginBinding> preloginBindings_;
  std::vector<StandInPreloginHeartbeat> preloginHeartbeats_;
  QSet<QByteArray> preloginNonces_;
  std::function<void(const StandInPreloginHeartbeat&)> preloginObserver_;
  std::map<QString, nlohmann::ordered_json> shares_;
  std::map<QString, StandInManifest> manifests_;
  std::map<QString, StandInManifest> pendingManifests_;
  std::map<QString, nlohmann::ordered_json> transferLists_;
  std::optional<ScriptedReply> answerP2P(const QString& method, const QString& path, const RecordedRequest& request);
  std::optional<ScriptedReply> answerRemoteFiles(const QString& method, const QString& path,
                                                 const RecordedRequest& request, const QString& token);
  std::optional<ScriptedReply> answerPulls(const QString& method, const QString& path);
  struct StandInDeleteTask {
    QString sourceDevice;
    QString token;  // the creator's: its account's sockets hear of the task
    nlohmann::ordered_json record;
    std::optional<QString> authorizedDigest;
  };
  std::map<QString, StandInDeleteTask> deleteTasks_;
  std::map<QString, std::pair<int, int>> deleteFailures_;  // step -> status, calls left
  std::optional<ScriptedReply> answerDeleteTasks(const QString& method, const QString& path,
                                                 const RecordedRequest& request, const QString& token);
  void announceDeleteTask(const StandInDeleteTask& task);
  // What the last heartbeat of a device said of it.
  struct StandInComputer {
    std::int64_t id = 0;
    nlohmann::ordered_json heartbeat = nlohmann::ordered_json::object();
    std::int64_t beatSerial = 0;  // of its last heartbeat, over all computers
    QString account;              // the token of the account it beat for
  };
  bool realLanTickets_ = false;
  std::map<QString, QString> presentedPlatforms_;  // by computer name
  std::map<QString, QString> asleep_;              // computer name -> wake address
  // A heartbeat's platform as the lists give it.
  std::string platformOf(const nlohmann::ordered_json& heartbeat) const;
  // A ticket with these claims for `endpoint` of the LAN server of `owner`'s last heartbeat.
  std::optional<QUrl> mintLanTicket(const QString& owner, const QString& endpoint, const nlohmann::json& claims) const;
  QSet<QString> computersSet_;              // accounts whose device list a test set
  QNetworkAccessManager* phone_ = nullptr;  // a child
  // The account's computers as their heartbeats describe them, for the device list.
  nlohmann::ordered_json computersFromHeartbeats(const QString& accountToken) const;
  std::int64_t beats_ = 0;
  // The name the last heartbeat of another computer than `device` gave, else "".
  std::string otherComputerName(const QString& device) const;
  std::map<QString, StandInComputer> standInComputers_;    // by device id
  std::map<QString, nlohmann::ordered_json> sharedItems_;  // by account token
  // The share of a service folder id and the manifest entry of a path inside it.
  const nlohmann::ordered_json* shareById(std::int64_t folderId) const;
  std::optional<nlohmann::ordered_json> manifestEntry(const QString& localId, const QString& relativePath) const;
  std::map<std::int64_t, nlohmann::ordered_json> fileRequests_;
  std::optional<ScriptedReply> answerFileRequests(const QString& method, const QString& path,
                                                  const RecordedRequest& request, const QString& token);
  ScriptedReply answerRelayMedia(const RecordedRequest& request);
  struct RelayRequest {
    StandInRelayFile file;
    QString token;
    QString deviceId;
    QString mediaPath;
    int polls = 0;
    int fetches = 0;
  };
  std::map<std::pair<std::int64_t, QString>, StandInRelayFile> relayFiles_;
  std::map<std::int64_t, RelayRequest> relayRequests_;
  FileTicketMinter fileTickets_;
  std::int64_t nextFileRequest_ = 300;
  qint64 maxBodyBytes_ = 64LL * 1024 * 1024;
  struct ServedRequest {
    QString token;
    QString deviceId;
    nlohmann::ordered_json record;
    int uploads = 0;
  };
  std::map<std::int64_t, ServedRequest> computerFileRequests_;
  std::optional<ScriptedReply> answerComputerFileRequests(const QString& method, const QString& path,
                                                          const RecordedRequest& request);
  // Moves a "pending" request past its "expires_at" to "expired" (announced).
  void expireIfDue(std::int64_t id);
  // The one "file" part of a multipart form: "--b\r\nheaders\r\n\r\ncontent\r\n--b--\r\n".
  static std::optional<FileUpload> readUploadForm(const RecordedRequest& request, const QString& requestId);
  struct ShareUpload {
    QString targetDevice;
    nlohmann::ordered_json task;
  };
  std::map<std::int64_t, ShareUpload> shareUploads_;
  std::int64_t nextShareUpload_ = 500;
  int nextTicket_ = 1;
  void pushP2P(std::int64_t id, const char* type);
  struct BrokeredP2PSession {
    QString token;
    QString deviceId;
    nlohmann::ordered_json record;
  };
  std::map<std::int64_t, BrokeredP2PSession> p2pSessions_;
  struct P2PShare {
    std::int64_t computerId = 0;
    QString deviceId;
    QString localId;
  };
  std::map<std::int64_t, P2PShare> p2pShares_;  // by folder id
  std::map<std::pair<std::int64_t, QString>, std::pair<std::int64_t, QString>> p2pSources_;
  std::map<std::int64_t, std::vector<std::pair<QString, QString>>> p2pStatusPosts_;
  std::optional<ScriptedReply> createP2P(const RecordedRequest& request);
  std::int64_t nextP2PSession_ = 100;
  std::map<std::int64_t, StandInUploadTask> uploadTasks_;
  std::optional<ScriptedReply> answerRemote(const QString& method, const QString& path, const RecordedRequest& request,
                                            const StandInAccount& account, const QString& token);
  std::map<std::int64_t, StandInRemoteSession> remoteSessions_;
  std::int64_t nextRemoteSession_ = 500;
  QString remoteTransport_ = QStringLiteral("native_rtc");
  int remoteLeaseSeconds_ = 120;
  struct WakeRelay {
    QHostAddress address;
    quint16 port = 0;
  };
  std::optional<WakeRelay> wakeRelay_;
  QUdpSocket* wakeSocket_ = nullptr;  // a child, made at the first wake sent
  nlohmann::ordered_json wakeRetryAfter_;
  std::vector<std::int64_t> wakeRequests_;
  nlohmann::ordered_json iceServers_ = nlohmann::ordered_json::array();
  bool forceRelay_ = false;
  ArchiveTicketMinter archiveTickets_;
  ArchiveUploadMinter archiveUploads_;
  std::map<std::pair<std::int64_t, std::int64_t>, nlohmann::ordered_json> folderListings_;
  std::optional<ScriptedReply> answerArchiveUploads(const QString& method, const QString& path,
                                                    const RecordedRequest& request);
  std::int64_t nextShareId_ = 1;
  int abortedManifests_ = 0;
  std::vector<RecordedRequest> requests_;
  std::map<QString, nlohmann::ordered_json> computers_;
  std::vector<Socket> open_;
  std::deque<PendingUpgrade> pendingUpgrades_;
  QStringList socketMessages_;
  std::vector<StandInQrSession> qr_;
  int qrExpiresIn_ = 120;
  int nextEvent_ = 1;
  int pings_ = 0;
  bool answerPings_ = true;
  int accepted_ = 0;
  bool stallHandshake_ = false;
  bool refuseSockets_ = false;
};

}  // namespace velmora::stand_in
