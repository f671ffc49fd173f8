#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "AnsiString.h"
#include "EffectsModule.h"
#include "SysUtils.h"
#include "TButton.h"
#include "TForm.h"
#include "TImageView.h"
#include "TOpenPictureDialog.h"
#include "TPanel.h"

// Where a snapshot's name comes from: one reading of the clock, its date and time texts, and the
// folder it goes to. The program uses the real clock, DateToStr, TimeToStr and its own folder;
// tests put in their own.
struct TSnapshotSource {
    std::function<TDateTime()> ReadClock = Now;
    std::function<AnsiString(const TDateTime&)> DateText = DateToStr;
    std::function<AnsiString(const TDateTime&)> TimeText = TimeToStr;
    // The folder with its trailing separator; empty: the program's own folder.
    std::function<std::string()> Folder;
};

// The main window: the source view on the left, the result view on the right and the buttons
// between them. Everything it shows comes from its form description, Unit1.ui.
class TForm1 : public TForm {
    Q_OBJECT

public:
    explicit TForm1(QWidget* owner);

    TPanel* Panel1;
    TPanel* Panel2;
    TOpenPictureDialog* OpenPictureDialog1;
    TImageView* Image1;
    TImageView* Image2;
    TButton* ButtonSave;
    TButton* ButtonOpen;
    TButton* Button1;
    TButton* ButtonExit;
    TButton* Button2;
    TButton* Button3;
    TButton* Button4;
    TButton* Button5;

public slots:
    void ButtonOpenClick(TObject* Sender);
    void FormActivate(TObject* Sender);
    void FormShow(TObject* Sender);
    void Button1Click(TObject* Sender);
    void ButtonSaveClick(TObject* Sender);
    void ButtonExitClick(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);
    void Button5Click(TObject* Sender);
    void FormDropFiles(TObject* Sender);

public:
    std::uint8_t ClampToByte(std::int32_t value);

    TSnapshotSource SnapshotSource;
    // The user's own effects of "3", "4" and "5" (effects/FreeButtons.cpp), from the module beside
    // the program, loaded anew at a click when it has been rebuilt.
    TEffectsModule FreeButtonEffects { TEffectsModule::BesideProgram() };

protected:
    std::string OutOfMemoryReason(const TObject* sender) const override;

private:
    // What "&open" does with the file chosen in its dialog, a drop with the file dropped, and the
    // first show with the file named on the command line.
    void OpenChosenFile(const std::string& fileName);
};
