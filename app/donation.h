// The donation dialog, opened by the donate button.
#pragma once

// Shows the donation picture in a modal, title-less dialog; returns once it is closed.
void wxbox_click();
