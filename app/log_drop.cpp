#include "app/log_drop.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMimeDatabase>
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
  std::uint64_t drop = 0;
  bool analysed = false;
  std::optional<std::vector<ReportEntry>> report;
  bool isError = false;
};

LogDrop::LogDrop(QObject* parent) : QObject(parent), status_(kNoAttachment) {
  // One file at a time, so results arrive in drop order.
  worker_.setMaxThreadCount(1);
  worker_.setObjectName(QStringLiteral("pexamo.log-analysis"));
}

LogDrop::~LogDrop() {
  // The job under way, if any, is superseded: it skips what it has not begun.
  ++latestDrop_;
  worker_.clear();
  worker_.waitForDone();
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
  const std::uint64_t drop = ++latestDrop_;
  setStatus(kLoading);
  worker_.start([this, drop, path = std::filesystem::path(QFile::encodeName(*path).toStdString()),
                 bundleIdentifier = expectedBundleIdentifier_.toStdString(),
                 flow = expectedActivationFlow_] {
    const auto superseded = [&] { return latestDrop_.load() != drop; };
    Outcome outcome;
    outcome.drop = drop;
    if (!superseded()) {
      auto text = readLogFileText(path, kMaxLogFileBytes);
      if (!text) {
        qDebug("pexamo: dropped log not analysed: %s", std::string(describe(text.error())).c_str());
      } else if (!superseded()) {
        VarnelFrameworkLogsAnalyzer analyzer;
        analyzer.analyze(std::move(text).value(), bundleIdentifier, flow);
        outcome.analysed = true;
        outcome.report = analyzer.report();
        outcome.isError = analyzer.isError();
      }
    }
    // Queued to this object: dropped if it is destroyed first (the
    // destructor waits for this job, so `this` is still valid here).
    QMetaObject::invokeMethod(
        this, [this, outcome = std::move(outcome)] { apply(outcome); }, Qt::QueuedConnection);
  });
  return true;
}

void LogDrop::apply(const Outcome& outcome) {
  // A newer drop is on its way; its outcome is the one to show.
  if (outcome.drop != latestDrop_.load()) return;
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
