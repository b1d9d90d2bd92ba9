// "Convert Folder...": converts the camera RAW files of a folder (optionally with its sub-folders)
// into one output format with the RAW panel's settings and the format's option page, on a worker
// thread behind a cancellable progress dialog, and ends with the summary and the failures.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "cli/tkbatch.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QProgressDialog;
class QPushButton;

class TFormConvertFolder : public QDialog {
  Q_OBJECT
public:
  // Settings: the RAW options and writer fields to start from (copied). Filter: the save
  // dialog's "Description|*.ext|..." list of output formats.
  TFormConvertFolder(const TKConvertSettings& Settings, const QString& SourceFolder,
                     const QString& Filter, QWidget* Parent = nullptr);
  ~TFormConvertFolder() override;

  QLineEdit *EditSource, *EditOutput;
  QCheckBox *CheckRecursive, *CheckOverwrite;
  QComboBox* ComboFormat;
  QPushButton *ButtonAdvanced, *ButtonConvert;
  // The progress dialog while a run goes on (null otherwise).
  QProgressDialog* Progress = nullptr;

  // The record that "Advanced…" edits and the run uses.
  TIOParams& Params() { return *fSettings.Params; }
  QString Extension() const; // of the chosen format, without the dot
  // Opens the chosen format's option page; returns its result.
  int ShowAdvanced();
  // Starts the run (the "Convert" button); false with a message when the input is not usable.
  bool Start();
  bool Running() const { return fWorker.joinable(); }
  // Stops starting files and interrupts those in flight (the progress dialog's Cancel).
  void Cancel();
  const TKBatchSummary& Summary() const { return fSummary; }

  // Shows the end of a run or a refusal (tests replace it to record instead of opening a box).
  std::function<void(const QString& Title, const QString& Text, const QString& Details)> OnMessage;
  // Called on the interface thread when a run has ended.
  std::function<void()> OnFinished;

  void reject() override; // closing while a run goes on cancels it first

private:
  void Finished(const TKBatchSummary& Summary);
  void Message(const QString& Title, const QString& Text, const QString& Details = {});

  TKConvertSettings fSettings;
  std::thread fWorker;
  std::atomic<bool> fStop{false}, fCancel{false};
  TKBatchSummary fSummary;
};
