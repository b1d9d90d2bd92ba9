// TIEThumbnailView: the thumbnails of the file list's folder, beside the list. The embedded
// previews are read by a small pool of worker threads, never on the interface thread; results
// arrive as queued calls and are kept in a cache per folder, so coming back to a folder shows
// its thumbnails at once. The selection is shared with the file list.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QListWidget>
#include <QThreadPool>
#include <atomic>
#include <memory>

class TIEFileListBox;

class TIEThumbnailView : public QListWidget {
  Q_OBJECT
public:
  explicit TIEThumbnailView(QWidget* Parent = nullptr);
  ~TIEThumbnailView() override;
  // Follows this list: its folder and files, its selection both ways.
  void SetFileList(TIEFileListBox* List);
  // Edge of the square a thumbnail is fitted into.
  static constexpr int kThumbSize = 96;
  // Thumbnails delivered since the folder was last shown (tests and the benchmark).
  int Delivered() const { return fDelivered; }
  // Files of the current folder whose thumbnail is still being read.
  int Pending() const { return fPending; }
  // The cached thumbnail of a file of the current folder (null when none or not read yet).
  QImage Thumbnail(const QString& Name) const { return fCache.value(fFolder).value(Name).Image; }
  // Reads the embedded preview of a file reduced to kThumbSize (a null image when it has none).
  // Safe to call from any thread.
  static QImage ReadThumbnail(const QString& FileName);

signals:
  void thumbnailReady(const QString& FileName);
  void fileActivated();

private:
  struct TEntry {
    QImage Image;
    QDateTime Modified;
  };
  void Rebuild();
  void Deliver(int Generation, const QString& Folder, const QString& Name, const QImage& Image,
               const QDateTime& Modified);
  void SelectFromList();

  TIEFileListBox* fList = nullptr;
  QThreadPool fPool;
  std::shared_ptr<std::atomic<int>> fGeneration;
  QHash<QString, QHash<QString, TEntry>> fCache; // folder -> file name -> thumbnail
  QString fFolder;
  int fDelivered = 0;
  int fPending = 0;
  bool fSyncing = false;
  QIcon fWaiting, fNone;
};
