#include "app/log_drop.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMimeDatabase>
#include <QPointer>
#include <QThreadPool>
#include <QVariantMap>
#include <utility>

#include "app/analyzer/varnel_framework_logs_analyzer.h"
#include "app/log_file_text.h"

namespace pexamo {
namespace {

const QString kNoAttachment = QStringLiteral("noAttachment");
const QString kLoading = QStringLiteral("loading");
const QString kHasAttachment = QStringLiteral("hasAttachment");

QString fromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool isLogFile(const QString& path) {
  const QFileInfo info(path);
  // Only regular files: a pipe or a device named *.log could block the
  // reader for ever.
  if (!info.isFile()) return false;
  static const QMimeDatabase database;
  return database.mimeTypeForFile(info).inherits(QStringLiteral("text/x-log"));
}

std::atomic<int> jobsUnderWayCount{0};

// Counts a job from its start until all of it, its text included, is gone.
class JobUnderWay final {
 public:
  JobUnderWay() { jobsUnderWayCount.fetch_add(1); }
  JobUnderWay(const JobUnderWay&) = delete;
  JobUnderWay& operator=(const JobUnderWay&) = delete;
  ~JobUnderWay() { jobsUnderWayCount.fetch_sub(1); }
};

// The worker thread of every LogDrop. One thread: one file's text in memory
// at a time, results in drop order; a stopped job lets the next one start
// within a fraction of a second. A child of the application object, so that
// it outlives every sheet and is waited for (its jobs told to stop by then,
// their sheets gone) only when the application object is destroyed. GUI
// thread.
QThreadPool& analysisPool() {
  static QPointer<QThreadPool> pool;
  if (!pool) {
    pool = new QThreadPool(QCoreApplication::instance());
    pool->setMaxThreadCount(1);
    pool->setObjectName(QStringLiteral("pexamo.log-analysis"));
  }
  return *pool;
}

}  // namespace

QString issueText(const std::vector<std::string>& issues) {
  QStringList lines;
  for (const auto& issue : issues) {
    lines.append(issues.size() > 1 ? QStringLiteral("• ") + fromStd(issue) : fromStd(issue));
  }
  return lines.join(QLatin1Char('\n'));
}

std::optional<QString> firstLogFile(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (isLogFile(path)) return path;
  }
  return std::nullopt;
}

struct LogDrop::Outcome {
  bool analysed = false;
  std::optional<std::vector<ReportEntry>> report;
  bool isError = false;
};

LogDrop::LogDrop(QObject* parent) : QObject(parent), status_(kNoAttachment) {}

LogDrop::~LogDrop() {
  // The job under way, if any, ends on its own thread within a fraction of a
  // second; closing the sheet does not wait for it.
  if (newestDropStopped_) newestDropStopped_->store(true);
}

int LogDrop::jobsUnderWay() {
  return jobsUnderWayCount.load();
}

void LogDrop::setExpectedBundleIdentifier(const QString& value) {
  if (expectedBundleIdentifier_ == value) return;
  expectedBundleIdentifier_ = value;
  emit expectedBundleIdentifierChanged();
}

QString LogDrop::expectedActivationFlow() const {
  const std::string_view raw = rawValue(expectedActivationFlow_);
  return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

void LogDrop::setExpectedActivationFlow(const QString& value) {
  const auto flow = fromRawValue<ActivationFlow>(value.toStdString());
  if (!flow || *flow == expectedActivationFlow_) return;
  expectedActivationFlow_ = *flow;
  emit expectedActivationFlowChanged();
}

void LogDrop::setIsError(bool value) {
  if (isError_ == value) return;
  isError_ = value;
  emit isErrorChanged();
}

void LogDrop::setStatus(const QString& status) {
  if (status_ == status) return;
  status_ = status;
  emit statusChanged();
}

bool LogDrop::canAccept(const QList<QUrl>& urls) const {
  return firstLogFile(urls).has_value();
}

bool LogDrop::handleDrop(const QList<QUrl>& urls) {
  const std::optional<QString> path = firstLogFile(urls);
  if (!path) return false;
  if (newestDropStopped_) newestDropStopped_->store(true);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  newestDropStopped_ = stopped;
  setStatus(kLoading);
  QThreadPool* const pool = &analysisPool();
  pool->start([pool, stopped, receiver = QPointer<LogDrop>(this), job = std::make_shared<JobUnderWay>(),
               path = std::filesystem::path(QFile::encodeName(*path).toStdString()),
               bundleIdentifier = expectedBundleIdentifier_.toStdString(),
               flow = expectedActivationFlow_] {
    const auto stopRequested = [stopped] { return stopped->load(std::memory_order_relaxed); };
    Outcome outcome;
    {
      // The text goes with this scope, before the outcome is handed on.
      auto text = readLogFileText(path, kMaxLogFileBytes, StopCheck(stopRequested));
      if (!text) {
        if (text.error() == LogFileFailure::stopped) return;
        qDebug("pexamo: dropped log not analysed: %s", std::string(describe(text.error())).c_str());
      } else {
        VarnelFrameworkLogsAnalyzer analyzer;
        analyzer.analyze(std::move(text).value(), bundleIdentifier, flow,
                         StopCheck(stopRequested));
        if (analyzer.stopped()) return;
        outcome.analysed = true;
        outcome.report = analyzer.report();
        outcome.isError = analyzer.isError();
      }
    }
    // Queued to the pool, which outlives this job (its destructor waits for
    // it), not to the LogDrop, which may be going on the GUI thread right now.
    // There the outcome is dropped if the LogDrop is gone or a newer drop
    // has come since.
    QMetaObject::invokeMethod(
        pool,
        [receiver, stopped, outcome = std::move(outcome)] {
          if (receiver && !stopped->load()) receiver->apply(outcome);
        },
        Qt::QueuedConnection);
  });
  return true;
}

void LogDrop::apply(const Outcome& outcome) {
  if (outcome.analysed) {
    QVariantList rows;
    if (outcome.report) {
      for (const ReportEntry& entry : *outcome.report) {
        QStringList issues;
        for (const auto& issue : entry.issues) issues.append(fromStd(issue));
        rows.append(QVariantMap{
            {QStringLiteral("title"), fromStd(entry.title)},
            {QStringLiteral("value"), fromStd(entry.value)},
            {QStringLiteral("issues"), issues},
            {QStringLiteral("issueText"), issueText(entry.issues)},
        });
      }
    }
    report_ = std::move(rows);
    emit reportChanged();
    setIsError(outcome.isError);
    emit analysisApplied();
  }
  setStatus(kHasAttachment);
}

}  // namespace pexamo
