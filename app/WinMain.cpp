/*
 * Takes the application through its three steps in order, hands whatever they throw to
 * ShowException, and then returns 0 either way.
 */
#include "WinMain.h"

#include "Exception.h"
#include "TApplication.h"
#include "Unit1.h"

TForm1* Form1 = nullptr;

int WinMain(void*, void*, char*, int)
{
    try {
        Application->Initialize();
        Application->CreateForm(&Form1);
        Application->Run();
    } catch (const Exception& error) {
        Application->ShowException(error);
    } catch (...) {
        Application->ShowException(Exception(""));
    }
    return 0;
}
