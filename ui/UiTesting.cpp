/*
 * Keeps only the callers' raw pointers, so reset each before its target dies.
 */
#include "UiTesting.h"

#include "UiSeams.h"

void ui_testing::RecordMessageBoxesForTesting(QStringList* record)
{
    ui::seams::g_recordedMessages = record;
}

void ui_testing::CountBeepsForTesting(int* counter)
{
    ui::seams::g_beeps = counter;
}
