// The rich edit control: text and paragraphs, filled by EM_STREAMIN through the caller's callback.
#include "afx_internal.h"
#include "controls_internal.h"

namespace plat::ui
{
void registerRichEdit()
{
}
} // namespace plat::ui

namespace plat::ui::afx
{
BOOL initRichEdit()
{
    plat::ui::registerStandardClasses();
    plat::ui::registerRichEdit();
    return TRUE;
}
} // namespace plat::ui::afx
