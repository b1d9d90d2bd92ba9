/*
 * Implements a folder-only tree backed by a file-system model and a flat list of the matching
 * files of one folder. Choosing a folder in the tree, by the user or through SetFolder, stores its
 * absolute path, hands it to an attached list and raises folderChanged. The list watches its
 * folder on disk and rebuilds itself through Refresh when that folder changes, when the mask is
 * set or when the folder is switched. Refresh keeps the current name when it survives, and
 * fFilling silences selection signals while the list is cleared and refilled.
 */
#include "platform/iefilelist.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QKeyEvent>
#include <QRegularExpression>

TIEFolderTree::TIEFolderTree(QWidget* Parent)
    : QTreeView(Parent), fModel(new QFileSystemModel(this)) {
  // Files are left out and . and .. are skipped, so only folders (and drives) appear.
  fModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  fModel->setRootPath(QDir::rootPath());
  setModel(fModel);
  setRootIndex(fModel->index(QDir::rootPath()));
  // Only column 0, the name, stays visible; the model's size, type and date columns are hidden.
  for (int c = 1; c < fModel->columnCount(); ++c) hideColumn(c);
  header()->hide();
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // the model fills in asynchronously: show the chosen folder once its parents are read
  connect(fModel, &QFileSystemModel::directoryLoaded, this,
          [this](const QString&) { RevealFolder(); });
  // fFolder is stored before any move made by the program, so the equality check below drops
  // echoes and repeats of the same folder.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& cur, const QModelIndex&) {
            if (!cur.isValid()) return;
            const QString p = fModel->filePath(cur);
            if (p == fFolder) return;
            fFolder = p;
            if (fList) fList->SetFolder(p);
            emit folderChanged(p);
          });
}

void TIEFolderTree::RevealFolder() {
  // When a parent has not been read yet, the index is invalid and this returns; the
  // directoryLoaded connection calls it again as more folders load.
  if (fFolder.isEmpty()) return;
  const QModelIndex i = fModel->index(fFolder);
  if (!i.isValid()) return;
  // every parent row opened, so that the folder's row exists in the view
  for (QModelIndex a = i.parent(); a.isValid(); a = a.parent())
    if (!isExpanded(a)) expand(a);
  if (currentIndex() != i) {
    // Signals are blocked so that the currentChanged handler does not announce a folder that is
    // already stored.
    QSignalBlocker b(selectionModel());
    setCurrentIndex(i);
  }
  scrollTo(i, QAbstractItemView::PositionAtCenter);
}

// Unlike a click in the tree, this always passes the folder to the list and emits folderChanged,
// even when it is the current folder; fetchMore asks the model to start reading it.
void TIEFolderTree::SetFolder(const QString& Path) {
  const QString p = QDir(Path).absolutePath();
  fFolder = p;
  const QModelIndex i = fModel->index(p);
  RevealFolder();
  fModel->fetchMore(i);
  if (fList) fList->SetFolder(p);
  emit folderChanged(p);
}

TIEFileListBox::TIEFileListBox(QWidget* Parent) : QListWidget(Parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSortingEnabled(false);
  // The selection, not the current row: a mouse click moves the current row before it selects
  // the item, a key does both at once.
  connect(this, &QListWidget::itemSelectionChanged, this, [this] {
    if (!fFilling) emit selectionChange();
  });
  connect(this, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem*) { emit fileDoubleClicked(); });
  connect(&fWatcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString& Dir) {
    // SetFolder stores fFolder in absolute form, so the reported path is made absolute before
    // comparing.
    if (QDir(Dir).absolutePath() != fFolder) return;
    Refresh();
    emit folderContentChanged();
  });
}

void TIEFileListBox::keyPressEvent(QKeyEvent* e) {
  // Enter activates only a current item that is also selected; any other key, or Enter with no
  // selection, goes to the list's normal handling.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && currentItem() &&
      currentItem()->isSelected()) {
    emit fileActivated();
    return;
  }
  QListWidget::keyPressEvent(e);
}

void TIEFileListBox::SetMask(const QString& Mask) {
  fMask = Mask;
  fPatterns.clear();
  fRegex.clear();
  // Each trimmed pattern becomes a case-insensitive wildcard expression; "*.JPG; *.png" gives two
  // patterns that match "a.jpg" and "b.PNG". An empty mask leaves no patterns, so every file
  // matches.
  for (const QString& p : Mask.split(';', Qt::SkipEmptyParts)) {
    fPatterns << p.trimmed();
    fRegex << QRegularExpression(QRegularExpression::wildcardToRegularExpression(p.trimmed()),
                                 QRegularExpression::CaseInsensitiveOption);
  }
  Refresh();
}

bool TIEFileListBox::Matches(const QString& FileName) const {
  if (fPatterns.isEmpty()) return true;
  // The folder part is dropped, and one matching pattern is enough.
  const QString name = QFileInfo(FileName).fileName();
  for (const QRegularExpression& re : fRegex)
    if (re.match(name).hasMatch()) return true;
  return false;
}

void TIEFileListBox::SetFolder(const QString& Path) {
  const QString p = QDir(Path).absolutePath();
  if (p == fFolder) return;
  // Only the current folder is watched; a path that is not a folder is not watched, and it ends up
  // as an empty list.
  if (!fFolder.isEmpty()) fWatcher.removePath(fFolder);
  fFolder = p;
  if (QFileInfo(p).isDir()) fWatcher.addPath(p);
  Refresh();
}

void TIEFileListBox::Refresh() {
  const QString keep = currentItem() ? currentItem()->text() : QString();
  // fFilling keeps clear() and setCurrentRow from raising selectionChange at each step of the
  // rebuild.
  fFilling = true;
  clear();
  if (!fFolder.isEmpty()) {
    const QFileInfoList files =
        QDir(fFolder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& fi : files)
      if (Matches(fi.fileName())) addItem(fi.fileName());
  }
  int row = -1;
  if (!keep.isEmpty()) {
    const auto found = findItems(keep, Qt::MatchExactly);
    if (!found.isEmpty()) row = this->row(found.first());
  }
  // Row -1 leaves no current item when the remembered name is gone.
  setCurrentRow(row);
  fFilling = false;
  emit filled();
  if (!keep.isEmpty() && row < 0) emit selectionChange(); // the selected file went away
}

QString TIEFileListBox::SelectedFilename() const {
  const QListWidgetItem* it = currentItem();
  // A current item that is not selected counts as no selection.
  if (!it || !it->isSelected()) return QString();
  return QDir(fFolder).filePath(it->text());
}

bool TIEFileListBox::SelectFile(const QString& Name) {
  QFileInfo fi(Name);
  // An absolute path must lie in the current folder; otherwise only the file-name part is looked
  // up.
  if (fi.isAbsolute() && QDir(fi.absolutePath()).absolutePath() != fFolder) return false;
  const auto found = findItems(fi.fileName(), Qt::MatchExactly);
  if (found.isEmpty()) return false;
  const int r = row(found.first());
  // Asking again for the row that is already selected returns true without raising any signal.
  if (r == currentRow() && found.first()->isSelected()) return true;
  setCurrentRow(r); // raises selectionChange through currentRowChanged
  return true;
}
