// Placeholder: the click handlers of the channel buttons and the save-file button come later.
#include "unit_panel.h"

namespace pelcor {
void DevForm::MonStart_Click(int) {}
void DevForm::CmdStart_Click(int) {}
void DevForm::FileNameBtn_Click() {}
void DevForm::StopAllForClose() {}
}  // namespace pelcor
