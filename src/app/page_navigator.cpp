#include "app/page_navigator.h"

PageNavigator &PageNavigator::instance()
{
    static PageNavigator navigator;
    return navigator;
}
