/*
 * Shows the file list's folder as a grid of icons and reads the thumbnails on a thread pool.
 * Results are applied on the interface thread. Each fill of the list runs Rebuild, which raises a
 * shared generation counter. Rebuild takes icons from the per-folder cache when a file's
 * modification time still matches, and queues one job for every other file. Jobs and their queued
 * Deliver calls compare generations, so results that arrive after a newer rebuild are cached but
 * leave the grid alone. Selection runs both ways: the list's selection change drives
 * SelectFromList, and selecting an item calls the list's SelectFile, while fSyncing stops the
 * echo.
 */
#include "app/fthumbs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPointer>
#include <QRunnable>
#include <cstring>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "component/imageio.h"
#include "engine/ieengine.h"
#include "platform/iefilelist.h"

namespace {

// Other formats are first copied and converted to 24-bit RGB, and the source is left untouched.
// Rows are copied one at a time because QImage pads each row to a multiple of four bytes.
QImage ToQImage(const TIEBitmap& Src) {
  const TIEBitmap* s = &Src;
  std::unique_ptr<TIEBitmap> tmp;
  if (Src.PixelFormat() != ie24RGB) {
    tmp = std::make_unique<TIEBitmap>();
    tmp->AssignEx(&Src, false);
    tmp->ConvertToPixelFormat(ie24RGB);
    s = tmp.get();
  }
  QImage img(s->Width(), s->Height(), QImage::Format_BGR888);
  // A null QImage, for example one of zero width, is returned unfilled.
  if (img.isNull()) return img;
  for (int y = 0; y < s->Height(); ++y)
    std::memcpy(img.scanLine(y), s->GetScanLine(y), size_t(s->Width()) * 3);
  return img;
}

// Draws a light grey square with a one-pixel border and the text wrapped in the centre.
QIcon Placeholder(const QString& Text) {
  QPixmap pm(TIEThumbnailView::kThumbSize, TIEThumbnailView::kThumbSize);
  pm.fill(QColor(225, 225, 225));
  QPainter p(&pm);
  p.setPen(QColor(110, 110, 110));
  p.drawRect(pm.rect().adjusted(0, 0, -1, -1));
  p.drawText(pm.rect(), Qt::AlignCenter | Qt::TextWordWrap, Text);
  return QIcon(pm);
}

// A square icon with the thumbnail centred in it, so the grid stays even.
QIcon Framed(const QImage& Image) {
  const int k = TIEThumbnailView::kThumbSize;
  QPixmap pm(k, k);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  // For example, a 96x64 thumbnail is drawn at (0,16), which leaves equal bands above and below
  // it.
  p.drawImage((k - Image.width()) / 2, (k - Image.height()) / 2, Image);
  return QIcon(pm);
}

} // namespace

TIEThumbnailView::TIEThumbnailView(QWidget* Parent)
    : QListWidget(Parent), fGeneration(std::make_shared<std::atomic<int>>(0)),
      fWaiting(Placeholder("\u2026")), fNone(Placeholder(tr("no preview"))) {
  setViewMode(QListView::IconMode);
  setIconSize(QSize(kThumbSize, kThumbSize));
  // Each grid cell is wider and taller than the icon, which leaves room for the wrapped file name.
  setGridSize(QSize(kThumbSize + 16, kThumbSize + 34));
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setWrapping(true);
  setWordWrap(true);
  setUniformItemSizes(true);
  setLayoutMode(QListView::Batched);
  setBatchSize(100);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // one core stays free for the interface and the main viewer
  fPool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
  connect(this, &QListWidget::itemSelectionChanged, this, [this] {
    // Ignores selection changes made by clear() or SelectFromList, and all changes while no list
    // is attached.
    if (fSyncing || !fList) return;
    const QListWidgetItem* it = currentItem();
    if (it && it->isSelected()) fList->SelectFile(QDir(fFolder).filePath(it->text()));
  });
  connect(this, &QListWidget::itemDoubleClicked, this, [this] { emit fileActivated(); });
}

TIEThumbnailView::~TIEThumbnailView() {
  // Running jobs hold their own copy of the counter pointer, so it outlives this object. clear()
  // drops the jobs that have not started, and waitForDone blocks until the running ones end.
  ++*fGeneration; // queued jobs see it and stop
  fPool.clear();
  fPool.waitForDone();
}

void TIEThumbnailView::SetFileList(TIEFileListBox* List) {
  fList = List;
  // These connections are added on each call. The rebuild fills the grid at once.
  connect(List, &TIEFileListBox::filled, this, &TIEThumbnailView::Rebuild);
  connect(List, &TIEFileListBox::selectionChange, this, &TIEThumbnailView::SelectFromList);
  Rebuild();
}

void TIEThumbnailView::SelectFromList() {
  if (!fList) return;
  const QString name = QFileInfo(fList->SelectedFilename()).fileName();
  fSyncing = true;
  QListWidgetItem* it =
      name.isEmpty() ? nullptr : findItems(name, Qt::MatchExactly).value(0, nullptr);
  if (it) {
    setCurrentItem(it);
    scrollToItem(it);
  } else {
    clearSelection();
  }
  fSyncing = false;
}

// First it reads only the parameters, which can bring the stored EXIF thumbnail. Without one, it
// loads the image itself at reduced size. Any exception, or any empty result, gives a null image.
QImage TIEThumbnailView::ReadThumbnail(const QString& FileName) {
  try {
    TImageIO io;
    TIOParams& p = io.Params();
    p.SetGetThumbnail(true);
    p.SetRAW_GetExifThumbnail(true);
    const std::string name = FileName.toStdString();
    io.ParamsFromFile(name, false);
    QImage img;
    if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) {
      img = ToQImage(*p.EXIF_Bitmap);
    } else {
      // the preview the camera stored, read as the image (as the window's preview does)
      p.SetWidth(kThumbSize);
      p.SetHeight(kThumbSize);
      p.JPEG_Scale = ioJPEG_AUTOCALC;
      p.RAW_HalfSize = true;
      if (io.LoadFromFile(name, true) && !io.IEBitmap()->IsEmpty()) img = ToQImage(*io.IEBitmap());
    }
    if (img.isNull()) return img;
    // Keeps the proportions. For example, a 160x120 image becomes 96x72.
    return img.scaled(kThumbSize, kThumbSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  } catch (...) {
    return QImage();
  }
}

void TIEThumbnailView::Rebuild() {
  // This value becomes the job's generation. Any later Rebuild or the destructor makes it stale.
  const int gen = ++*fGeneration;
  fPool.clear(); // jobs of the previous folder that have not started
  fSyncing = true;
  clear();
  fSyncing = false;
  fDelivered = 0;
  fPending = 0;
  if (!fList) return;
  fFolder = fList->Folder();
  if (fFolder.isEmpty()) return;
  // the format table and the engine choices are settled here, before any worker reads them
  IEInitFileFormats();
  ActiveCameraRawEngine(false);
  ActiveJPEGEngine(false);
  ActivePNGEngine(false);
  ActiveJPEG2000Engine(false);
  QHash<QString, TEntry>& cache = fCache[fFolder];
  const QDir dir(fFolder);
  for (int i = 0; i < fList->count(); ++i) {
    const QString name = fList->item(i)->text();
    auto* it = new QListWidgetItem(name, this);
    it->setToolTip(name);
    const QString path = dir.filePath(name);
    const QDateTime modified = QFileInfo(path).lastModified();
    const auto hit = cache.constFind(name);
    // A hit needs the same modification time. A cached null image means the file gave no preview,
    // so it shows the no-preview icon and is not read again.
    if (hit != cache.constEnd() && hit->Modified == modified) {
      it->setIcon(hit->Image.isNull() ? fNone : Framed(hit->Image));
      ++fDelivered;
      continue;
    }
    it->setIcon(fWaiting);
    ++fPending;
    // in list order, so the first screenful comes first
    auto genFlag = fGeneration;
    QPointer<TIEThumbnailView> self(this);
    const QString folder = fFolder;
    fPool.start([self, genFlag, gen, folder, name, path, modified] {
      // Checked before and after the slow read, so a stale job skips its work or its delivery.
      if (genFlag->load() != gen) return;
      // a background thread yields to the interface (the decoder's own threads inherit it)
      setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
      const QImage img = ReadThumbnail(path);
      if (genFlag->load() != gen) return;
      // A queued call on the application object runs the lambda on the interface thread. self
      // becomes null once the view is gone.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self, gen, folder, name, img, modified] {
            if (self) self->Deliver(gen, folder, name, img, modified);
          },
          Qt::QueuedConnection);
    });
  }
  SelectFromList();
}

void TIEThumbnailView::Deliver(int Generation, const QString& Folder, const QString& Name,
                               const QImage& Image, const QDateTime& Modified) {
  // Caches the result before the staleness check, so a result for a folder left earlier still
  // serves when that folder returns.
  fCache[Folder][Name] = TEntry{Image, Modified};
  if (Generation != fGeneration->load() || Folder != fFolder) return;
  if (QListWidgetItem* it = findItems(Name, Qt::MatchExactly).value(0, nullptr))
    it->setIcon(Image.isNull() ? fNone : Framed(Image));
  ++fDelivered;
  // The counters change only for deliveries of the current generation and folder.
  --fPending;
  // Emits the full path, not the bare name.
  emit thumbnailReady(QDir(Folder).filePath(Name));
}
