// TSaveImageDialog: the save dialog of the viewer pack. A non-native QFileDialog showing a filter
// list in the "Description|*.ext|..." form, proposing a name with a default extension and filter
// index, with an "Advanced…" button that opens the option page of the chosen format
// (TIEIOParamsDialog) on a working copy of the attached parameter record. The copy goes into the
// record only when the save is confirmed.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "imageio/ioparams.h"

class QFileDialog;
class QWidget;

// One option page per format: JPEG, TIFF, GIF, BMP, PCX, PNG, Targa, JPEG 2000. Edits the given
// record when the user presses OK; Cancel leaves it untouched.
class TIEIOParamsDialog : public QDialog {
  Q_OBJECT
public:
  TIEIOParamsDialog(TIOParams& Params, int32_t FileType, QWidget* Parent = nullptr);
  ~TIEIOParamsDialog() override;
  // True when the format has an option page.
  static bool HasPage(int32_t FileType);
  // The lowest value the editor of a double field offers: its lower bound, or when the bound is
  // open, the smallest value above it that the editor shows.
  static double EditorMinimum(const TIOParamsField& Field);
  void accept() override;

private:
  struct TBinder;
  TIOParams& fParams;
  std::vector<std::function<void(TIOParams&)>> fStores;
};

class TSaveImageDialog : public QObject {
  Q_OBJECT
public:
  explicit TSaveImageDialog(QWidget* Parent = nullptr);
  ~TSaveImageDialog() override;

  // The record that "Advanced…" edits (the input/output component's).
  void SetAttachedParams(TIOParams* Params) { fParams = Params; }
  TIOParams* AttachedParams() const { return fParams; }

  QString Filter;      // "Description|*.ext|Description|*.ext|..."
  QString FileName;    // proposed name in, confirmed name out
  QString DefaultExt;  // without the dot
  int FilterIndex = 1; // 1-based
  bool AutoSetFilter = false;

  // The entries of Filter as (description, first extension without "*.").
  static QList<QPair<QString, QString>> FilterEntries(const QString& Filter);
  // The format a file name's extension saves to (with or without the dot): a format of the
  // table that has a writer, else ioUnknown.
  static int32_t ExtensionFileType(QString Extension);
  // Shows the dialog modally; true when the user confirmed a name.
  bool Execute();
  // The dialog while Execute runs (null otherwise); tests drive it through this.
  QFileDialog* ActiveDialog() const { return fDialog; }
  // Opens the option page for the current name / filter / default extension (the "Advanced…"
  // button). Returns the page's result.
  int ShowAdvanced();
  // Called once the dialog is about to be shown (tests drive the dialog from here).
  std::function<void(TSaveImageDialog&)> OnShow;

private:
  int32_t CurrentFileType() const;
  QWidget* fParent;
  TIOParams* fParams = nullptr;
  QFileDialog* fDialog = nullptr;
  std::unique_ptr<TIOParams> fWork;
  bool fWorkChanged = false;
};
