// The folder tree and the file list of the browsing column. The tree shows folders only (the
// user's home and the file-system root); the list shows the files of the tree's folder that match
// a mask of patterns separated by ';', compared without regard to case.
#pragma once

#include <QFileSystemWatcher>
#include <QListWidget>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTreeView>

class QFileSystemModel;
class TIEFileListBox;

class TIEFolderTree : public QTreeView {
  Q_OBJECT
public:
  explicit TIEFolderTree(QWidget* Parent = nullptr);
  QString Folder() const { return fFolder; }
  void SetFolder(const QString& Path);
  void SetAttachedFileList(TIEFileListBox* List) { fList = List; }
  // Expands the tree down to Path's row, selects it and scrolls it into view (once the model has
  // read the parents).
  void RevealFolder();

signals:
  void folderChanged(const QString& Path);

private:
  QFileSystemModel* fModel;
  TIEFileListBox* fList = nullptr;
  QString fFolder;
};

class TIEFileListBox : public QListWidget {
  Q_OBJECT
public:
  explicit TIEFileListBox(QWidget* Parent = nullptr);
  // "*.crw;*.cr2;..." (case-insensitive).
  void SetMask(const QString& Mask);
  QString Mask() const { return fMask; }
  bool Matches(const QString& FileName) const;
  void SetFolder(const QString& Path);
  QString Folder() const { return fFolder; }
  // Re-reads the folder, keeping the selected name when it is still there.
  void Refresh();
  // Full path of the selected file; empty when nothing is selected.
  QString SelectedFilename() const;
  // Selects the file with this name (full path or a name in the current folder); false when the
  // list does not hold it.
  bool SelectFile(const QString& Name);

signals:
  // Raised once the selection is in place (after a click, a key or a program change).
  void selectionChange();
  void fileDoubleClicked();
  // Enter or Return on the list.
  void fileActivated();
  // Files appeared in or vanished from the folder (the list was read again).
  void folderContentChanged();
  // The list was filled (a new folder or a refresh).
  void filled();

protected:
  void keyPressEvent(QKeyEvent* e) override;

private:
  QString fMask, fFolder;
  QStringList fPatterns;
  bool fFilling = false;
  QList<QRegularExpression> fRegex;
  QFileSystemWatcher fWatcher;
};
