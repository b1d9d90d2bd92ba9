#include "platform/iefilelist.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QRegularExpression>

TIEFolderTree::TIEFolderTree(QWidget* Parent)
    : QTreeView(Parent), fModel(new QFileSystemModel(this)) {
  fModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  fModel->setRootPath(QDir::rootPath());
  setModel(fModel);
  setRootIndex(fModel->index(QDir::rootPath()));
  for (int c = 1; c < fModel->columnCount(); ++c) hideColumn(c);
  header()->hide();
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // the model fills in asynchronously: show the chosen folder once its parents are read
  connect(fModel, &QFileSystemModel::directoryLoaded, this, [this](const QString&) {
    if (fFolder.isEmpty()) return;
    const QModelIndex i = fModel->index(fFolder);
    if (!i.isValid() || currentIndex() == i) return;
    QSignalBlocker b(selectionModel());
    setCurrentIndex(i);
    scrollTo(i);
  });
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

void TIEFolderTree::SetFolder(const QString& Path) {
  const QString p = QDir(Path).absolutePath();
  fFolder = p;
  const QModelIndex i = fModel->index(p);
  if (i.isValid()) {
    QSignalBlocker b(selectionModel());
    setCurrentIndex(i);
    scrollTo(i);
  }
  fModel->fetchMore(i);
  if (fList) fList->SetFolder(p);
  emit folderChanged(p);
}

TIEFileListBox::TIEFileListBox(QWidget* Parent) : QListWidget(Parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSortingEnabled(false);
  connect(this, &QListWidget::currentRowChanged, this, [this](int) {
    if (!fFilling) emit selectionChange();
  });
  connect(this, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem*) { emit fileDoubleClicked(); });
}

void TIEFileListBox::SetMask(const QString& Mask) {
  fMask = Mask;
  fPatterns.clear();
  for (const QString& p : Mask.split(';', Qt::SkipEmptyParts)) fPatterns << p.trimmed();
  Refresh();
}

bool TIEFileListBox::Matches(const QString& FileName) const {
  if (fPatterns.isEmpty()) return true;
  const QString name = QFileInfo(FileName).fileName();
  for (const QString& p : fPatterns) {
    const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(p),
                                QRegularExpression::CaseInsensitiveOption);
    if (re.match(name).hasMatch()) return true;
  }
  return false;
}

void TIEFileListBox::SetFolder(const QString& Path) {
  const QString p = QDir(Path).absolutePath();
  if (p == fFolder) return;
  fFolder = p;
  Refresh();
}

void TIEFileListBox::Refresh() {
  const QString keep = currentItem() ? currentItem()->text() : QString();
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
  setCurrentRow(row);
  fFilling = false;
  if (!keep.isEmpty() && row < 0) emit selectionChange(); // the selected file went away
}

QString TIEFileListBox::SelectedFilename() const {
  const QListWidgetItem* it = currentItem();
  if (!it || !it->isSelected()) return QString();
  return QDir(fFolder).filePath(it->text());
}

bool TIEFileListBox::SelectFile(const QString& Name) {
  QFileInfo fi(Name);
  if (fi.isAbsolute() && QDir(fi.absolutePath()).absolutePath() != fFolder) return false;
  const auto found = findItems(fi.fileName(), Qt::MatchExactly);
  if (found.isEmpty()) return false;
  const int r = row(found.first());
  if (r == currentRow() && found.first()->isSelected()) return true;
  setCurrentRow(r); // raises selectionChange through currentRowChanged
  return true;
}
