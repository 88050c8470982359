// Page script of the mail window. The screens of the page are not written yet:
// the script only runs in strict mode and publishes nothing.
(function () {
  'use strict';
})();
