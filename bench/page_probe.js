// The page benchmarks' own script, run in the mail page before any page script
// (a user script of the real window, an init script in Chromium). It takes
// every time from the page's clock (performance.now, requestAnimationFrame,
// navigation timing) and publishes window.__pmBanc:
//   start            the start-up of this document: from navigation start to
//                    the first moment a row is selected and the reader shows it,
//                    the frame after it, the load event, and the bridge calls
//                    made until then (sent, answered);
//   scroll(step, n, max)  scrolls the message list end to end n times (or for
//                    at most `max` frames), one step of `step` pixels per frame: every frame interval, every redraw
//                    of the virtual list (scroll event to rows rebuilt and laid
//                    out);
//   idleFrames(ms)   frame intervals of the page doing nothing;
//   answered         when the last answer of each command reached the page;
//   searches         one record per search answer: its query, the back end's
//                    latency_ms, when it reached the page, when the list
//                    changed, the next frame and the moment after that frame;
//   walk(words, max) every view, every account and folder, the searches, each
//                    list scrolled end to end (for the memory figures); with
//                    `max`, only that many views, one account and one folder.
// It changes nothing in the page: it only listens, and taps the answers of the
// bridge through the bridge's replacement transport, which hands every call to
// the real one unchanged.
(function () {
  'use strict';
  if (window.top !== window || window.__pmBanc) return;
  var now = function () {
    return performance.now();
  };
  var banc = {
    start: { usable: null, frame: null, load: null, calls: [] },
    searches: [],
    listAnswers: 0,
    pending: 0,
    // When the last answer of each command reached the page.
    answered: {},
  };
  Object.defineProperty(window, '__pmBanc', { value: banc });

  // After the frame that follows now: the next animation frame, then a task
  // (the frame was painted in between: the engine styles, lays out and paints
  // in the same turn as the animation frame's callbacks). The task is a timer
  // of the page's own process: a message channel's message would cross to
  // another of the engine's processes and back (1 ms when all is quiet, tens of
  // milliseconds when that process is busy), which is not the page's time.
  function nextFrame() {
    return new Promise(function (ok) {
      requestAnimationFrame(function (ts) {
        var frame = now();
        setTimeout(function () {
          ok({ ts: ts, frame: frame, painted: now() });
        }, 0);
      });
    });
  }
  banc.nextFrame = nextFrame;

  // --- The bridge's answers -------------------------------------------------
  var LIST_CMDS = { mail_list_messages: 1, mail_search_messages: 1, mail_list_outbox: 1 };
  var lastSearch = null;
  function realCore() {
    var a = window.__PELLMORA__;
    return a && a.core && typeof a.core.invoke === 'function' ? a : null;
  }
  window.__PELLMORA_IPC_MOCK__ = {
    invoke: function (cmd, payload) {
      var api = realCore();
      if (!api) return Promise.reject(new Error('no native bridge'));
      var p = api.core.invoke(cmd, payload);
      p.then(
        function () {
          banc.answered[cmd] = now();
        },
        function () {
          banc.answered[cmd] = now();
        }
      );
      if (banc.start.frame === null) {
        // The bridge calls of the start-up, for its profile.
        var call = { cmd: cmd, sent: now(), answered: null };
        banc.start.calls.push(call);
        p.then(
          function () {
            call.answered = now();
          },
          function () {
            call.answered = now();
          }
        );
      }
      if (!LIST_CMDS[cmd]) return p;
      banc.pending += 1;
      return p.then(
        function (v) {
          banc.pending -= 1;
          banc.listAnswers += 1;
          if (cmd === 'mail_search_messages') {
            lastSearch = {
              query: payload && payload.query,
              latency: v && typeof v.latency_ms === 'number' ? v.latency_ms : null,
              rows: v && Array.isArray(v.items) ? v.items.length : null,
              answer: now(),
              changed: null,
              frame: null,
              painted: null,
            };
            banc.searches.push(lastSearch);
            // The next frame's callback asked for now, before the page's own
            // handler runs: it then comes before any the page asks for while
            // drawing the answer, and so does the timer it posts. A timer the
            // page posts from its callback (the reader drawn once the list is
            // painted) would otherwise run first, and its work be counted as
            // the list's frame.
            var rec = lastSearch;
            requestAnimationFrame(function () {
              if (rec.changed === null || rec.frame !== null) return;
              rec.frame = now();
              setTimeout(function () {
                rec.painted = now();
              }, 0);
            });
          }
          return v;
        },
        function (e) {
          banc.pending -= 1;
          banc.listAnswers += 1;
          throw e;
        }
      );
    },
    listen: function (eventName, callback) {
      var api = window.__PELLMORA__;
      if (api && api.event && typeof api.event.listen === 'function') return api.event.listen(eventName, callback);
      return Promise.resolve(function () {});
    },
  };

  // --- Start-up: usable once a row is selected and the reader shows it --------
  function usable() {
    var from = document.getElementById('reader-from');
    return (
      document.querySelector('#message-list .message-row.message-selected') !== null &&
      from !== null &&
      from.textContent !== ''
    );
  }
  var scrollStart = null;
  var redraws = null;
  var list = null;
  var observer = new MutationObserver(function () {
    var t = now();
    if (banc.start.usable === null && usable()) {
      banc.start.usable = t;
      nextFrame().then(function (f) {
        banc.start.frame = f.painted;
      });
    }
    if (lastSearch && lastSearch.changed === null) {
      var rec = lastSearch;
      rec.changed = t;
      // When the answer's frame came before the list changed (the page held
      // the answer back), the first frame after the change.
      nextFrame().then(function (f) {
        if (rec.frame !== null) return;
        rec.frame = f.frame;
        rec.painted = f.painted;
      });
    }
    if (scrollStart !== null && redraws) {
      // The rows rebuilt by the scroll handler, then laid out (the style and
      // layout the frame would do anyway).
      if (list) void list.offsetHeight;
      redraws.push(now() - scrollStart);
      scrollStart = null;
    }
  });
  function watch() {
    observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  }
  if (document.documentElement) watch();
  else document.addEventListener('readystatechange', watch, { once: true });
  window.addEventListener('load', function () {
    var n = performance.getEntriesByType('navigation')[0];
    banc.start.load = n ? n.loadEventStart : now();
  });
  // Scroll events do not bubble; the capture phase of the document sees them
  // before the list's own handler.
  document.addEventListener(
    'scroll',
    function (ev) {
      if (redraws && ev.target && ev.target.id === 'message-list') scrollStart = now();
    },
    true
  );

  // --- Scrolling --------------------------------------------------------------
  banc.scroll = function (step, passes, maxFrames) {
    list = document.getElementById('message-list');
    var out = { intervals: [], redraws: [], height: 0 };
    redraws = out.redraws;
    var pass = 0;
    var down = true;
    var last = null;
    return new Promise(function (ok) {
      function frame(ts) {
        if (last !== null) out.intervals.push(ts - last);
        last = ts;
        var max = list.scrollHeight - list.clientHeight;
        out.height = list.scrollHeight;
        if (down && list.scrollTop >= max) down = false;
        else if (!down && list.scrollTop <= 0) {
          down = true;
          pass += 1;
        }
        if (pass >= passes || (maxFrames && out.intervals.length >= maxFrames)) {
          redraws = null;
          ok(out);
          return;
        }
        list.scrollTop = down ? Math.min(max, list.scrollTop + step) : Math.max(0, list.scrollTop - step);
        requestAnimationFrame(frame);
      }
      list.scrollTop = 0;
      requestAnimationFrame(frame);
    });
  };

  // Frame intervals of the page doing nothing for `ms` (the floor of the
  // display and compositor on this machine).
  banc.idleFrames = function (ms) {
    var out = [];
    var first = null;
    var last = null;
    return new Promise(function (ok) {
      function frame(ts) {
        if (last !== null) out.push(ts - last);
        if (first === null) first = ts;
        last = ts;
        if (ts - first >= ms) ok(out);
        else requestAnimationFrame(frame);
      }
      requestAnimationFrame(frame);
    });
  };

  // The list from top to bottom in steps of `step` pixels, one per frame,
  // then back to the top at once.
  banc.sweep = function (step) {
    var l = document.getElementById('message-list');
    return new Promise(function (ok) {
      function frame() {
        var max = l.scrollHeight - l.clientHeight;
        if (l.scrollTop >= max) {
          l.scrollTop = 0;
          nextFrame().then(ok);
          return;
        }
        l.scrollTop = Math.min(max, l.scrollTop + step);
        requestAnimationFrame(frame);
      }
      requestAnimationFrame(frame);
    });
  };

  // --- The walk ---------------------------------------------------------------
  function sleep(ms) {
    return new Promise(function (ok) {
      setTimeout(ok, ms);
    });
  }
  // Until the list answers asked so far are in and drawn.
  function settled(before) {
    return new Promise(function (ok) {
      (function look() {
        if (banc.pending === 0 && banc.listAnswers > before) nextFrame().then(ok);
        else setTimeout(look, 5);
      })();
    });
  }
  function clickThen(el) {
    var before = banc.listAnswers;
    el.click();
    return settled(before);
  }
  function scrollEnd() {
    var l = document.getElementById('message-list');
    // Every third screen of rows is drawn on the way down.
    return banc.sweep(3 * Math.max(l.clientHeight, 200));
  }
  function search(text) {
    var champ = document.getElementById('search-input');
    var before = banc.listAnswers;
    champ.value = text;
    champ.dispatchEvent(new Event('input', { bubbles: true }));
    return settled(before);
  }
  function seq(items, fn) {
    return items.reduce(function (p, x, i) {
      return p.then(function () {
        return fn(x, i);
      });
    }, Promise.resolve());
  }
  banc.walk = function (words, maxViews) {
    var views = ['unified', 'starred', 'drafts', 'outbox', 'sent', 'archive', 'junk', 'trash'];
    if (maxViews) views = views.slice(0, maxViews);
    var stats = { views: 0, searches: 0 };
    function account(i) {
      return document.querySelectorAll('#accounts-nav .account-row .nav-item')[i];
    }
    function expand(i) {
      var b = document.querySelectorAll('#accounts-nav .account-expand-btn')[i];
      if (b && b.getAttribute('aria-expanded') !== 'true') b.click();
    }
    function folders(i) {
      var g = document.querySelectorAll('#accounts-nav .account-group')[i];
      return g ? g.querySelectorAll('.account-folders-list .nav-item-sub:not(.nav-item-new-folder)') : [];
    }
    var accounts = maxViews ? 1 : document.querySelectorAll('#accounts-nav .account-row .nav-item').length;
    var idx = [];
    for (var a = 0; a < accounts; a++) idx.push(a);
    return seq(views, function (v) {
      stats.views += 1;
      return clickThen(document.getElementById('nav-' + v)).then(scrollEnd);
    })
      .then(function () {
        return seq(idx, function (i) {
          stats.views += 1;
          return clickThen(account(i))
            .then(scrollEnd)
            .then(function () {
              expand(i);
              var n = maxViews ? Math.min(1, folders(i).length) : folders(i).length;
              var f = [];
              for (var k = 0; k < n; k++) f.push(k);
              return seq(f, function (k) {
                stats.views += 1;
                return clickThen(folders(i)[k]).then(scrollEnd);
              });
            });
        });
      })
      .then(function () {
        return clickThen(document.getElementById('nav-unified'));
      })
      .then(function () {
        return seq(words, function (w) {
          stats.searches += 1;
          return search(w).then(scrollEnd);
        });
      })
      .then(function () {
        return search('');
      })
      .then(function () {
        return sleep(50);
      })
      .then(function () {
        // What the page holds at the walk's end: its elements and frames.
        stats.elements = document.getElementsByTagName('*').length;
        stats.frames = window.frames.length;
        return stats;
      });
  };
})();
