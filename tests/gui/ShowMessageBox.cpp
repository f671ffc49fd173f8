// Shows an error box with the text given, as the program shows its errors (TApplication's own
// box, which shortens a long message the same way), until it is answered: the scripts under Xvfb
// compare the program's box with this one, pixel for pixel, to read its text.
//
//     show_message_box TEXT

#include "Exception.h"
#include "TApplication.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    Application->Initialize();
    Application->ShowException(Exception(argv[1]));
    return 0;
}
