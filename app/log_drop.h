// The troubleshooting sheet's dropped log: which drops it takes, reading and
// analysing the file away from the GUI thread, and the report the sheet lists.
//
// A drop is taken when, among its URLs, there is a local file whose type
// (by name and contents) is or inherits "text/x-log"; the first such file is
// analysed and the rest ignored. A drop with none (an empty drop too) is
// refused and changes nothing. A taken drop sets the status to "loading"; the
// file is read (see log_file_text.h: at most kMaxLogFileBytes, a larger one
// refused from its size alone) and, when it is valid UTF-8, analysed by a
// VarnelFrameworkLogsAnalyzer on a worker thread that every sheet shares, one
// file at a time (so one file's text is held at a time, and results come back
// in drop order). The result comes back to the GUI thread, where `report` and
// `isError` are replaced, analysisApplied() is emitted (the sheet closes its
// issue popovers) and, last, the status becomes "hasAttachment". A file that
// cannot be read, is too large or is not UTF-8 leaves the report and the error
// as they were, and still ends "hasAttachment".
//
// Only the newest drop comes to a result: one dropped while an earlier one is
// still loading supersedes it, and the earlier one is not applied. So
// "hasAttachment" never stands beside rows of a file other than the last one
// dropped, but for the failures above, which keep the rows of the last file
// analysed.
//
// A superseded drop's job, and the job of a LogDrop that is destroyed (the
// sheet closed), stops within a fraction of a second wherever it is: its
// reading and its analysis both ask the drop's own stop flag every few MiB.
// The destructor does not wait for it: the job holds nothing of this object
// but a guarded pointer, through which nothing reaches a destroyed LogDrop.
// The worker thread belongs to the application object, which waits for it
// only when the application ends.
//
// A QML element ("LogDrop"), one per presented sheet; GUI thread only, with a
// QCoreApplication.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/analyzer/analysis_criteria.h"
#include "app/options.h"

namespace pexamo {

// The largest log analysed. The analysis keeps the whole text in memory (the
// file's size and a little), so the limit bounds what one drop can take.
inline constexpr qint64 kMaxLogFileBytes = qint64{1} << 30;

// What the sheet shows for a report row's issues: each issue prefixed by "• "
// when there are two or more, joined by line feeds.
QString issueText(const std::vector<std::string>& issues);

// The local path of the first URL that names a log file; nullopt when none
// does.
std::optional<QString> firstLogFile(const QList<QUrl>& urls);

// Not final: QML derives from the types it creates.
class LogDrop : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString expectedBundleIdentifier READ expectedBundleIdentifier WRITE
                 setExpectedBundleIdentifier NOTIFY expectedBundleIdentifierChanged)
  // The raw value of an ActivationFlow ("legacy" or "modern").
  Q_PROPERTY(QString expectedActivationFlow READ expectedActivationFlow WRITE
                 setExpectedActivationFlow NOTIFY expectedActivationFlowChanged)
  // "noAttachment", "loading" or "hasAttachment".
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  // One map per row: title, value, issues (list of Markdown texts), issueText.
  // Empty when there is no report.
  Q_PROPERTY(QVariantList report READ report NOTIFY reportChanged)
  Q_PROPERTY(bool isError READ isError WRITE setIsError NOTIFY isErrorChanged)

 public:
  explicit LogDrop(QObject* parent = nullptr);
  ~LogDrop() override;

  QString expectedBundleIdentifier() const { return expectedBundleIdentifier_; }
  void setExpectedBundleIdentifier(const QString& value);
  QString expectedActivationFlow() const;
  void setExpectedActivationFlow(const QString& value);
  QString status() const { return status_; }
  QVariantList report() const { return report_; }
  bool isError() const { return isError_; }
  void setIsError(bool value);

  // Whether a drag carrying these URLs would be taken.
  Q_INVOKABLE bool canAccept(const QList<QUrl>& urls) const;
  // Takes the drop (true) or refuses it (false), as described above.
  Q_INVOKABLE bool handleDrop(const QList<QUrl>& urls);

  // The number of dropped files, of every LogDrop, whose job has not ended
  // (queued ones included): for watching jobs end, nothing waits on it. Any
  // thread.
  static int jobsUnderWay();

 signals:
  void expectedBundleIdentifierChanged();
  void expectedActivationFlowChanged();
  void statusChanged();
  void reportChanged();
  void isErrorChanged();
  // A new analysis replaced the report (before the status changes).
  void analysisApplied();

 private:
  struct Outcome;
  void apply(const Outcome& outcome);
  void setStatus(const QString& status);

  QString expectedBundleIdentifier_;
  ActivationFlow expectedActivationFlow_ = ActivationFlow::legacy;
  QString status_;
  QVariantList report_;
  bool isError_ = false;
  // The stop flag of the newest drop, shared with its job: set when a newer
  // drop supersedes it or this object goes.
  std::shared_ptr<std::atomic<bool>> newestDropStopped_;
};

}  // namespace pexamo
