/*
 * Defines the twelve dial-pad keys and maps a key-down to the digit it stands for. The keys are in
 * grid order, three per row, and each ties a control id to its character, DTMF tone number and key
 * sound. digitOf prefers the physical key code, so Shift does not change the digit.
 */
#include "phone/dial_pad.h"

#include "resources/cues.h"

#include <QKeyEvent>

namespace velkor::phone {

// Grid order is row by row: '*' and '#' take tones 10 and 11 and share one sound.
const DialKey kDialKeys[12] = {
    {1008, '1', 1, cues::keyCue('1')},  {1009, '2', 2, cues::keyCue('2')}, {1010, '3', 3, cues::keyCue('3')},
    {1911, '4', 4, cues::keyCue('4')},  {1012, '5', 5, cues::keyCue('5')}, {1013, '6', 6, cues::keyCue('6')},
    {1014, '7', 7, cues::keyCue('7')},  {1015, '8', 8, cues::keyCue('8')}, {1016, '9', 9, cues::keyCue('9')},
    {1017, '*', 10, cues::kStarOrHash}, {1018, '0', 0, cues::keyCue('0')}, {1019, '#', 11, cues::kStarOrHash},
};

int digitOf(const QKeyEvent* e)
{
    const quint32 code = e->nativeScanCode();
    // Codes 10 to 18 give code minus 9, so 12 gives 3, and code 19 gives 0.
    if (code >= 10 && code <= 19) // X11 key codes of the main row's 1..9, 0
        return code == 19 ? 0 : int(code) - 9;
    if (e->key() >= Qt::Key_0 && e->key() <= Qt::Key_9)
        return e->key() - Qt::Key_0;
    // A known key code or a keypad key reaching here is no digit. Only code 0 falls back to the
    // shifted characters.
    if (code != 0 || (e->modifiers() & Qt::KeypadModifier))
        return -1;
    // No key code known: the shifted characters of the main row (US layout).
    switch (e->key()) {
    case Qt::Key_ParenRight: return 0;
    case Qt::Key_Exclam: return 1;
    case Qt::Key_At: return 2;
    case Qt::Key_NumberSign: return 3;
    case Qt::Key_Dollar: return 4;
    case Qt::Key_Percent: return 5;
    case Qt::Key_AsciiCircum: return 6;
    case Qt::Key_Ampersand: return 7;
    case Qt::Key_Asterisk: return 8;
    case Qt::Key_ParenLeft: return 9;
    default: return -1;
    }
}

} // namespace velkor::phone
