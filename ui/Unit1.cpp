#include "Unit1.h"

#include <cstdlib>

#include "BmpComplaint.h"
#include "ColorRules.h"
#include "GreyConversion.h"
#include "OpenPicture.h"
#include "PixelInspector.h"
#include "PurpleEffect.h"
#include "SnapshotName.h"
#include "TApplication.h"
#include "ui_Unit1.h"

TForm1::TForm1(QWidget* owner)
    : TForm(owner, &SetupFromDescription<Ui::TForm1>)
    , Panel1(Component<TPanel>("Panel1"))
    , Panel2(Component<TPanel>("Panel2"))
    , OpenPictureDialog1(Component<TOpenPictureDialog>("OpenPictureDialog1"))
    , Image1(Component<TImageView>("Image1"))
    , Image2(Component<TImageView>("Image2"))
    , ButtonSave(Component<TButton>("ButtonSave"))
    , ButtonOpen(Component<TButton>("ButtonOpen"))
    , Button1(Component<TButton>("Button1"))
    , ButtonExit(Component<TButton>("ButtonExit"))
    , Button2(Component<TButton>("Button2"))
    , Button3(Component<TButton>("Button3"))
    , Button4(Component<TButton>("Button4"))
    , Button5(Component<TButton>("Button5"))
{
    // The tooltip over both panes; the window owns it.
    new PixelInspector(Image1, Image2, this);
}

void TForm1::ButtonOpenClick(TObject*)
{
    // A false result ends the handler here, leaving both pictures and the save button untouched.
    if (!OpenPictureDialog1->Execute())
        return;
    OpenChosenFile(OpenPictureDialog1->GetFileName());
}

void TForm1::FormDropFiles(TObject*)
{
    OpenChosenFile(OnePictureFile(DroppedFiles(), TNamedBy::Drop));
}

void TForm1::FormShow(TObject*)
{
    if (!Application->GetCommandLineFiles().empty())
        OpenChosenFile(OnePictureFile(Application->GetCommandLineFiles(), TNamedBy::CommandLine));
}

void TForm1::OpenChosenFile(const std::string& fileName)
{
    // Raises before either view changes when the file cannot be read; then the save button stays
    // as it was.
    OpenPicture(Image1->Model(), Image2->Model(), fileName);
    ButtonSave->SetEnabled(true);
}

void TForm1::FormActivate(TObject*)
{
    const std::string folder = ExtractFilePath(Application->GetExeName());
    // Joined without a separator, so folder has to end in one: /opt/app/ gives /opt/app/images256.
    OpenPictureDialog1->SetInitialDir(folder + "images256");
    // The current directory belongs to the whole process, so each activation makes relative paths
    // resolve against the program's folder again.
    SetCurrentDir(folder);
}

void TForm1::Button1Click(TObject*)
{
    ConvertToGrey(Image1->Model(), Image2->Model());
}

void TForm1::ButtonSaveClick(TObject*)
{
    TBitmap* bitmap = Image2->Model().GetPicture()->GetBitmap();
    // One reading of the clock gives the date and all four digits, so the name is a time that was.
    const TDateTime moment = SnapshotSource.ReadClock();
    // Folder is optional: when set it is called at each save, otherwise the program's own folder
    // is used.
    const std::string folder = SnapshotSource.Folder ? SnapshotSource.Folder() : ExtractFilePath(Application->GetExeName());
    const AnsiString fileName = SnapshotFileName(folder, SnapshotSource.DateText(moment), SnapshotSource.TimeText(moment));
    bitmap->SaveToFile(fileName.str());
}

void TForm1::ButtonExitClick(TObject*)
{
    // Runs static destructors and atexit handlers but does not unwind the stack, so automatic
    // objects in the callers are not destroyed.
    std::exit(0);
}

void TForm1::Button2Click(TObject*)
{
    ApplyPurple(Image1->Model());
}

void TForm1::Button3Click(TObject*)
{
    FreeButtonEffects.Run(TFreeButton::Button3, Image1->Model(), Image2->Model(), WaitForTask());
}

void TForm1::Button4Click(TObject*)
{
    FreeButtonEffects.Run(TFreeButton::Button4, Image1->Model(), Image2->Model(), WaitForTask());
}

void TForm1::Button5Click(TObject*)
{
    FreeButtonEffects.Run(TFreeButton::Button5, Image1->Model(), Image2->Model(), WaitForTask());
}

std::uint8_t TForm1::ClampToByte(std::int32_t value)
{
    // The leading :: picks the global function; without it the name would find this member, which
    // would call itself endlessly.
    return ::ClampToByte(value);
}

std::string TForm1::OutOfMemoryReason(const TObject* sender) const
{
    // The effects work on the source pane's picture; a failed save names its file and picture
    // itself, and open its file.
    for (const TButton* effect : { Button1, Button2, Button3, Button4, Button5 })
        if (sender == effect)
            return NotEnoughMemoryFor(Image1->Model().GetWidth(), Image1->Model().GetHeight());
    return TForm::OutOfMemoryReason(sender);
}
