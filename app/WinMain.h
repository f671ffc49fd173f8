#pragma once

class TForm1;

// The one main window, from its creation until the process ends.
extern TForm1* Form1;

// Brings the application up, creates the main window, runs the message loop and shows whatever
// escapes it. None of the arguments is used; returns 0. Without a display the process ends inside
// Initialize with status 1 instead: nothing could show an error there.
int WinMain(void* instance, void* previousInstance, char* commandLine, int showCommand);
