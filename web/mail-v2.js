// Page script of the mail window: one strict function that publishes nothing.
// It is laid out in one section per feature.
(function () {
  'use strict';

  // ==========================================================================
  // Constants and tables
  // ==========================================================================

  // 35 MiB of attachments: once Base64-encoded the message stays under a
  // 50 MiB server limit.
  var MAX_ATTACHMENT_BYTES = 35 * 1024 * 1024;
  // Above this many rows the message list draws only the rows in view.
  var VIRTUAL_THRESHOLD = 60;

  var SPECIAL_FOLDER_LABELS = {
    inbox: 'Boîte de réception',
    sent: 'Envoyés',
    drafts: 'Brouillons',
    archive: 'Archives',
    junk: 'Indésirables',
    trash: 'Corbeille',
  };

  var OUTBOX_STATUS_LABELS = {
    undo_wait: 'Envoi dans 5 s',
    pending: 'En attente hors-ligne',
    sending: 'Envoi en cours',
    sent: 'Envoyé',
    failed: "Échec d'envoi",
    cancelled: 'Annulé',
  };

  var TOAST_MS = 3600;
  var SEARCH_PAUSE_MS = 120;
  // Row heights the virtual list assumes, and the rows drawn beyond the view.
  var ROW_HEIGHT_COMFORTABLE = 94;
  var ROW_HEIGHT_COMPACT = 56;
  var OVERSCAN = 10;

  // ==========================================================================
  // Page state
  // ==========================================================================

  var state = {
    demoMode: false,
    accounts: [],
    folders: [],
    messages: [],
    outbox: [],
    contacts: [],
    signatures: [],
    rules: [],
    settings: {
      density: 'comfortable',
      undo_send_secs: 5,
      sync_window_days: 90,
      kesto_mode: 'auto',
      remote_images_policy: 'block_all',
    },
    kestoConfig: { kesto_local_dir: '', has_cloud_token: false },
    view: 'unified',
    activeAccountId: null,
    activeFolderId: null,
    filter: 'all',
    query: '',
    searchLatencyMs: null,
    selectedId: null,
    selectedDetail: null,
    selectedThread: [],
    checkedIds: Object.create(null),
    expandedAccounts: Object.create(null),
    sidebarCollapsed: false,
    syncing: false,
    syncBannerState: 'ok',
    syncStatusText: 'Connecté en continu',
    lastSyncAt: null,
    composerDraftId: null,
    composerMode: 'new',
    composerReplyToId: null,
    composerInReplyTo: null,
    composerReferences: [],
    composerFiles: [],
    draftTimer: null,
    acTargetInput: null,
    acItems: [],
    acActiveIndex: -1,
    acTimer: null,
    undoOutboxId: null,
    undoRemaining: 0,
    undoInterval: null,
    lastFocusEl: null,
    listRequestSeq: 0,
    // False until the first message list has answered: an empty list then
    // means "not loaded yet", not "empty folder".
    listLoaded: false,
    detailRequestSeq: 0,
    foldersRequestSeq: 0,
    searchTimer: null,
    purifyHookInstalled: false,
    allowSafeDataImgInHook: false,
  };
  var toastTimer = null;

  // ==========================================================================
  // Pure helpers (no DOM, no state): tests load these regions on their own
  // ==========================================================================

  // region pure: erreurs
  // The French text shown for any failure: an envelope's message_fr, an
  // error's message, a text, else the value as JSON.
  function extractErrorText(err) {
    if (err === undefined || err === null || err === false || err === 0 || err === '') return 'Erreur inattendue.';
    if (typeof err === 'string') return err;
    if (typeof err === 'object') {
      if (typeof err.message_fr === 'string' && err.message_fr !== '') return err.message_fr;
      if (typeof err.message === 'string' && err.message !== '') return err.message;
    }
    try {
      var json = JSON.stringify(err);
      return typeof json === 'string' ? json : String(err);
    } catch (e) {
      return 'Erreur de communication avec le moteur local.';
    }
  }
  // endregion pure: erreurs

  // region pure: formats
  function formatBytes(bytes) {
    var n = Number(bytes);
    if (typeof bytes !== 'number' && typeof bytes !== 'string') n = NaN;
    if (!isFinite(n)) n = 0;
    if (n >= 1048576) {
      var dixiemes = Math.floor((n / 1048576) * 10 + 0.5);
      return Math.floor(dixiemes / 10) + ',' + (dixiemes % 10) + ' Mo';
    }
    if (n >= 1024) return Math.max(1, Math.floor(n / 1024 + 0.5)) + ' Ko';
    return Math.max(0, Math.round(n)) + ' o';
  }

  function escapeHtmlInterne(str) {
    var table = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
    return (str === undefined || str === null ? '' : String(str)).replace(/[&<>"']/g, function (c) {
      return table[c];
    });
  }

  function deuxChiffres(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function heureDuJour(d) {
    return deuxChiffres(d.getHours()) + ':' + deuxChiffres(d.getMinutes());
  }

  // Digits only, or a text that begins with an ISO date.
  function texteDeTemps(ts) {
    return /^[0-9]+$/.test(ts) || /^[0-9]{4}-[0-9]{2}-[0-9]{2}/.test(ts);
  }

  // A date from seconds (below 10^12), milliseconds or a date text.
  function dateDe(ts) {
    if (typeof ts === 'number') return new Date(Math.abs(ts) < 1e12 ? ts * 1000 : ts);
    if (/^[0-9]+$/.test(ts)) {
      var n = Number(ts);
      return new Date(n < 1e12 ? n * 1000 : n);
    }
    return new Date(ts);
  }

  function formatDateChInterne(ts, withTime) {
    var d = dateDe(ts);
    if (isNaN(d.getTime())) return String(ts);
    var jour = deuxChiffres(d.getDate()) + '.' + deuxChiffres(d.getMonth() + 1) + '.' + d.getFullYear();
    return withTime ? jour + ' ' + heureDuJour(d) : jour;
  }

  function formatTimeNowAt(now) {
    return heureDuJour(now);
  }

  // The time of day for a time of today (by `now`), else DD.MM.YYYY.
  function formatListTimestampAt(ts, now, formatDate) {
    if (ts === undefined || ts === null || ts === '' || ts === 0) return '';
    if (typeof ts === 'string' && !texteDeTemps(ts)) return ts;
    var d = dateDe(ts);
    if (!isFinite(d.getTime())) return String(ts);
    if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
      return heureDuJour(d);
    }
    return formatDate(d.getTime(), false);
  }

  // An account colour (compared in upper case) to the class of its dot.
  var COLOR_TO_DOT_CLASS = {
    '#123A63': 'dot-blue',
    '#1F7A4D': 'dot-green',
    '#B3402F': 'dot-red',
    '#6B4C9A': 'dot-plum',
    '#7A5500': 'dot-amber',
    '#0E6666': 'dot-teal',
  };

  function dotClassForColor(hex) {
    var cle = typeof hex === 'string' ? hex.toUpperCase() : '';
    return Object.prototype.hasOwnProperty.call(COLOR_TO_DOT_CLASS, cle) ? COLOR_TO_DOT_CLASS[cle] : 'dot-blue';
  }

  function initialsFromName(name) {
    var t = (name === undefined || name === null ? '' : String(name))
      .replace(/^\s*(brouillon|envoyé|à)\s*:/i, '')
      .trim();
    if (t === '') return 'QZ';
    var parties = t.split(/[\s._@+\-]+/).filter(function (p) {
      return p !== '';
    });
    if (parties.length >= 2) return (parties[0].charAt(0) + parties[1].charAt(0)).toUpperCase();
    return t.slice(0, 2).toUpperCase();
  }

  function avatarIndex(seed) {
    var s = seed === undefined || seed === null ? '' : String(seed);
    var h = 0;
    for (var k = 0; k < s.length; k++) h = (Math.imul(h, 31) + s.charCodeAt(k)) | 0;
    return Math.abs(h) % 5;
  }
  // The rows a virtual list draws: [first, end) and the two spacer heights,
  // for `count` rows of `height` px scrolled to `offset` in a view `visible`
  // px high. The window always lies within the rows present.
  function virtualWindow(count, height, offset, visible) {
    var premier = Math.max(0, Math.floor(offset / height) - 10);
    var fin = Math.min(count, Math.ceil((offset + visible) / height) + 10);
    if (premier > fin) premier = fin;
    return { first: premier, end: fin, top: premier * height, bottom: (count - fin) * height };
  }

  function messageCountText(n) {
    return n === 1 ? '1 message' : n + ' messages';
  }

  function selectedCountText(n) {
    return n === 1 ? '1 sélectionné' : n + ' sélectionnés';
  }

  function latencyText(rows, ms) {
    return rows + ' (' + (ms < 1 ? '< 1 ms' : Math.floor(ms + 0.5) + ' ms') + ')';
  }

  // Attachments a row shows: the records that are not inline, or 1 when the
  // row says it has some and lists none.
  function attachmentCount(msg) {
    var liste = Array.isArray(msg.attachments) ? msg.attachments : [];
    var reelles = liste.filter(function (a) {
      return !(a && a.is_inline === true);
    }).length;
    if (reelles > 0) return reelles;
    return msg.has_attachments === true && liste.length === 0 ? 1 : 0;
  }
  // endregion pure: formats

  // ==========================================================================
  // Core: bridge, formatters over the shared helpers, toasts, dialogs, panes
  // ==========================================================================

  function ipcInvoke(cmd, args) {
    var pont = window.PellmoraIPC;
    if (!pont || typeof pont.invoke !== 'function') return Promise.reject(new Error('Bridge PellmoraIPC non chargé.'));
    return pont.invoke(cmd, args || {});
  }

  function ipcListen(eventName, cb) {
    var pont = window.PellmoraIPC;
    if (!pont || typeof pont.listen !== 'function') return Promise.resolve(function () {});
    return pont.listen(eventName, cb);
  }

  // The outcome of `promesse` (its value or its error), given only once
  // `attente` has settled too.
  function apresAttente(promesse, attente) {
    return promesse.then(
      function (v) {
        return attente.then(function () {
          return v;
        });
      },
      function (err) {
        return attente.then(function () {
          throw err;
        });
      }
    );
  }

  function formatPartage() {
    var f = window.PellmoraFormat;
    return f && typeof f === 'object' ? f : null;
  }

  function escapeHtml(str) {
    var f = formatPartage();
    return f && typeof f.escapeHtml === 'function' ? f.escapeHtml(str) : escapeHtmlInterne(str);
  }

  function formatDateCh(ts, withTime) {
    if (ts === undefined || ts === null || ts === '' || ts === 0) return '';
    if (typeof ts === 'string' && !texteDeTemps(ts)) return ts;
    var f = formatPartage();
    if (f && typeof f.fmtDateCh === 'function') {
      var valeur = typeof ts === 'string' && /^[0-9]+$/.test(ts) ? Number(ts) : ts;
      return f.fmtDateCh(valeur, { withTime: !!withTime });
    }
    return formatDateChInterne(ts, withTime);
  }

  function formatListTimestamp(ts) {
    return formatListTimestampAt(ts, new Date(), formatDateCh);
  }

  function formatTimeNow() {
    return formatTimeNowAt(new Date());
  }

  function $(id) {
    return document.getElementById(id);
  }

  function showToast(message) {
    var t = $('status-toast');
    if (!t) return;
    t.textContent = message === undefined || message === null ? '' : String(message);
    t.hidden = false;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      toastTimer = null;
      t.hidden = true;
    }, TOAST_MS);
  }

  function setMobilePane(pane) {
    document.body.setAttribute('data-mobile-pane', pane);
    var tabs = document.querySelectorAll('.mobile-tab');
    for (var k = 0; k < tabs.length; k++) {
      tabs[k].setAttribute('aria-pressed', tabs[k].getAttribute('data-mobile-target') === pane ? 'true' : 'false');
    }
    markMainPane();
  }

  // In the narrow layout only one pane shows; when it is not the reader (the
  // page's main landmark, hidden then), the pane shown takes the main role so
  // the page keeps one main landmark.
  var NARROW_LAYOUT = window.matchMedia ? window.matchMedia('(max-width: 820px)') : null;
  function markMainPane() {
    var pane = document.body.getAttribute('data-mobile-pane') || 'list';
    var etroit = !!(NARROW_LAYOUT && NARROW_LAYOUT.matches);
    [['sidebar', 'sidebar'], ['list-pane', 'list']].forEach(function (p) {
      var e = $(p[0]);
      if (!e) return;
      if (etroit && pane === p[1]) e.setAttribute('role', 'main');
      else e.removeAttribute('role');
    });
  }
  if (NARROW_LAYOUT && typeof NARROW_LAYOUT.addEventListener === 'function') {
    NARROW_LAYOUT.addEventListener('change', markMainPane);
  }
  // A zoom changes the layout's width without always reporting a media change.
  window.addEventListener('resize', markMainPane);

  var PLACEHOLDER_ACCOUNT = { id: '', email: '', display_name: '', badge_color: '#123A63', provider_id: 'imap' };

  function findAccount(accountId) {
    for (var k = 0; k < state.accounts.length; k++) {
      if (state.accounts[k] && state.accounts[k].id === accountId) return state.accounts[k];
    }
    return state.accounts.length > 0 ? state.accounts[0] : PLACEHOLDER_ACCOUNT;
  }

  function findFolder(folderId) {
    for (var k = 0; k < state.folders.length; k++) {
      if (state.folders[k] && state.folders[k].id === folderId) return state.folders[k];
    }
    return null;
  }

  var BACKDROPS = [
    'composer-backdrop',
    'account-backdrop',
    'contacts-backdrop',
    'rules-sigs-backdrop',
    'settings-backdrop',
    'folder-backdrop',
    'shortcuts-backdrop',
  ];

  function isOverlayOpen() {
    for (var k = 0; k < BACKDROPS.length; k++) {
      var e = $(BACKDROPS[k]);
      if (e && !e.hidden) return true;
    }
    var p = $('pm-command-palette');
    return !!(p && !p.hidden);
  }

  // The dialog on top: the last open backdrop of the list (the composer can sit
  // under a dialog opened from it), none when the palette or nothing is open.
  function topDialog() {
    var p = $('pm-command-palette');
    if (p && !p.hidden) return null;
    for (var k = BACKDROPS.length - 1; k >= 0; k--) {
      var fond = $(BACKDROPS[k]);
      if (fond && !fond.hidden) return fond.querySelector('[role="dialog"]') || fond;
    }
    return null;
  }

  function focusables(boite) {
    var tous = boite.querySelectorAll('a[href], button, input:not([type="hidden"]), select, textarea, summary, iframe, [contenteditable="true"], [tabindex]');
    var out = [];
    for (var k = 0; k < tous.length; k++) {
      var e = tous[k];
      if (e.disabled || e.tabIndex < 0) continue;
      if (e.closest('[hidden]') || e.closest('details:not([open]) > :not(summary)')) continue;
      if (e.getClientRects().length === 0) continue;
      out.push(e);
    }
    return out;
  }

  // Tab and Shift+Tab go round the open dialog or composer only: focus never
  // walks into the workspace behind it.
  function keepFocusInDialog(ev) {
    if (ev.key !== 'Tab' || ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    var boite = topDialog();
    if (!boite) return;
    var liste = focusables(boite);
    if (liste.length === 0) {
      ev.preventDefault();
      return;
    }
    var premier = liste[0];
    var dernier = liste[liste.length - 1];
    var actif = document.activeElement;
    if (!boite.contains(actif)) {
      ev.preventDefault();
      (ev.shiftKey ? dernier : premier).focus();
    } else if (ev.shiftKey && actif === premier) {
      ev.preventDefault();
      dernier.focus();
    } else if (!ev.shiftKey && actif === dernier) {
      ev.preventDefault();
      premier.focus();
    }
  }

  function toggleModal(id, open) {
    var fond = $(id);
    if (!fond) return;
    var ouvrir = open === true ? true : open === false ? false : fond.hidden;
    if (ouvrir) {
      state.lastFocusEl = document.activeElement;
      fond.hidden = false;
      var premier = fond.querySelector('input:not([type="hidden"]), select, button');
      if (premier) premier.focus();
    } else {
      fond.hidden = true;
      var el = state.lastFocusEl;
      if (el && typeof el.focus === 'function' && document.contains(el)) el.focus();
    }
  }

  function switchAppMode(showWorkspace) {
    var onboarding = $('onboarding-screen');
    var espace = $('workspace-shell');
    var banniere = $('demo-banner');
    if (showWorkspace) {
      if (onboarding) onboarding.hidden = true;
      if (espace) espace.hidden = false;
      if (banniere) banniere.hidden = !state.demoMode;
      document.body.setAttribute('data-mode', state.demoMode ? 'demo' : 'workspace');
    } else {
      if (espace) espace.hidden = true;
      if (banniere) banniere.hidden = true;
      if (onboarding) onboarding.hidden = false;
      document.body.setAttribute('data-mode', 'onboarding');
    }
  }

  function applyDensity(mode, persist) {
    var densite = mode === 'compact' ? 'compact' : 'comfortable';
    state.settings.density = densite;
    document.body.classList.toggle('density-compact', densite === 'compact');
    var boutons = { comfortable: $('density-comfortable'), compact: $('density-compact') };
    for (var cle in boutons) {
      if (boutons[cle]) boutons[cle].setAttribute('aria-pressed', cle === densite ? 'true' : 'false');
    }
    if (persist) {
      ipcInvoke('mail_update_settings', { patch: { density: densite } }).then(
        function () {},
        function () {}
      );
    }
    renderMessageList();
  }

  function liste(v) {
    return Array.isArray(v) ? v : [];
  }

  // ==========================================================================
  // Data loading
  // ==========================================================================

  function loadSettings() {
    return ipcInvoke('mail_get_settings', {}).then(
      function (s) {
        if (s && typeof s === 'object' && !Array.isArray(s)) {
          var neuf = {};
          var cle;
          for (cle in state.settings) neuf[cle] = state.settings[cle];
          for (cle in s) neuf[cle] = s[cle];
          state.settings = neuf;
        }
        applyDensity(state.settings.density, false);
      },
      function () {
        applyDensity(state.settings.density, false);
      }
    );
  }

  // Reloads accounts, folders and outbox; only the newest reload's answers
  // are applied, so an older, slower one cannot put back stale counts.
  function refreshFoldersAndCounts() {
    state.foldersRequestSeq += 1;
    var numero = state.foldersRequestSeq;
    var comptes = ipcInvoke('mail_list_accounts', {}).then(
      function (v) {
        return { ok: true, v: liste(v) };
      },
      function () {
        return { ok: false };
      }
    );
    var dossiers = ipcInvoke('mail_list_folders', {}).then(liste, function () {
      return [];
    });
    var envois = ipcInvoke('mail_list_outbox', {}).then(liste, function () {
      return [];
    });
    return Promise.all([comptes, dossiers, envois]).then(function (r) {
      if (numero !== state.foldersRequestSeq) return;
      if (r[0].ok) setAccounts(r[0].v);
      state.folders = r[1];
      state.outbox = r[2];
      renderSidebar();
      populateMoveFolderSelect();
    });
  }

  function normalizeOutboxAsMessage(item) {
    var it = item || {};
    var a = liste(it.to);
    var destinataires = formatAddressList(a);
    var statut = it.status ? it.status : 'pending';
    var erreur = it.last_error_fr ? it.last_error_fr : '';
    var extrait = erreur || it.body_text || OUTBOX_STATUS_LABELS[statut] || 'En file';
    return {
      id: it.id,
      account_id: it.account_id,
      is_outbox: true,
      outbox_status: statut,
      outbox_error_fr: erreur,
      from_name: 'À : ' + (destinataires ? destinataires : '(Destinataire)'),
      from_email: findAccount(it.account_id).email,
      to: a,
      cc: liste(it.cc),
      subject: it.subject ? it.subject : '(Sans objet)',
      snippet: extrait,
      body_html: it.body_html || '',
      body_text: it.body_text || '',
      received_at: it.created_at,
      is_unread: false,
      is_starred: false,
      has_attachments: liste(it.attachments).length > 0,
      attachments: liste(it.attachments),
      kesto_status: 'none',
    };
  }

  function itemsDe(reponse) {
    if (Array.isArray(reponse)) return reponse;
    return reponse && Array.isArray(reponse.items) ? reponse.items : [];
  }

  // `avant`, when given, is a promise the answer waits for before it is
  // applied: the start-up sends the list with the workspace's other loads and
  // draws it once they are in.
  function loadCurrentList(keepSelection, avant) {
    state.listRequestSeq += 1;
    var numero = state.listRequestSeq;
    var texte = String(state.query || '').trim();
    var requete;
    if (texte !== '') {
      requete = ipcInvoke('mail_search_messages', {
        query: texte,
        account_id: state.view === 'account' ? state.activeAccountId : null,
        folder_id: state.view === 'folder' ? state.activeFolderId : null,
        filter: state.filter,
        limit: 150,
        // A newer search of this field makes the back end drop this one.
        search_slot: 'list',
      }).then(function (r) {
        return { lignes: itemsDe(r), latence: r && typeof r.latency_ms === 'number' ? r.latency_ms : null };
      });
    } else if (state.view === 'outbox') {
      requete = ipcInvoke('mail_list_outbox', {}).then(function (r) {
        state.outbox = liste(r);
        return { lignes: state.outbox.map(normalizeOutboxAsMessage), latence: null };
      });
    } else {
      requete = ipcInvoke('mail_list_messages', {
        view: state.view,
        account_id: state.activeAccountId,
        folder_id: state.activeFolderId,
        filter: state.filter,
        limit: 200,
        offset: 0,
      }).then(function (r) {
        return { lignes: itemsDe(r), latence: null };
      });
    }
    if (avant) requete = apresAttente(requete, Promise.resolve(avant).catch(function () {}));
    return requete.then(
      function (r) {
        if (numero !== state.listRequestSeq) return;
        state.listLoaded = true;
        state.messages = r.lignes;
        state.searchLatencyMs = r.latence;
        clearStaleChecks();
        if (barreLateraleChangee()) renderSidebar();
        renderMessageList();
        if (state.messages.length === 0) {
          state.selectedId = null;
          state.selectedDetail = null;
          state.selectedThread = [];
          renderReader();
          return;
        }
        var cible = state.messages[0].id;
        if (keepSelection && state.selectedId !== null) {
          for (var k = 0; k < state.messages.length; k++) {
            if (state.messages[k].id === state.selectedId) cible = state.selectedId;
          }
        }
        // A search answer's list is painted first, the reader in a frame
        // after it: the detail is asked for at once, but a message document
        // loaded into the reader in the list's frame would hold the list
        // back while the user types.
        var apres = texte !== '' ? apresImagePeinte() : null;
        return selectMessage(cible, { markRead: false, mobileSwitch: false, after: apres });
      },
      function (err) {
        if (numero !== state.listRequestSeq) return;
        if (!state.listLoaded) {
          state.listLoaded = true;
          renderMessageList();
        }
        showToast('Impossible de charger les messages : ' + extractErrorText(err));
      }
    );
  }

  // Settles once the page has painted what was just drawn: after the next
  // animation frame, in a task of its own; or after 100 ms when the page
  // draws no frame (a hidden window).
  function apresImagePeinte() {
    return new Promise(function (ok) {
      var fait = false;
      function fin() {
        if (fait) return;
        fait = true;
        ok();
      }
      var secours = setTimeout(fin, 100);
      if (typeof requestAnimationFrame !== 'function') return;
      requestAnimationFrame(function () {
        clearTimeout(secours);
        setTimeout(fin, 0);
      });
    });
  }

  function loadWorkspaceData() {
    switchAppMode(true);
    // Until the first list is in, the list says it is loading, not the
    // markup's empty count.
    if (state.listLoaded === false) renderMessageList();
    var reglages = loadSettings();
    var comptes = refreshFoldersAndCounts();
    var signatures = ipcInvoke('mail_list_signatures', {}).then(
      function (v) {
        state.signatures = liste(v);
      },
      function () {}
    );
    // The list goes out with the other loads instead of after them (one round
    // trip less before the first rows); it is drawn once they are in, with
    // the accounts' colours and the density.
    return loadCurrentList(true, Promise.all([reglages, comptes, signatures]));
  }

  function navigateToView(viewKey) {
    state.view = viewKey;
    state.activeAccountId = null;
    state.activeFolderId = null;
    state.checkedIds = Object.create(null);
    setMobilePane('list');
    listFromTop();
    return loadCurrentList(false);
  }

  function openContactsModal() {
    resetContactForm();
    var champ = $('contacts-search');
    if (champ) champ.value = '';
    toggleModal('contacts-backdrop', true);
    loadContactsModal(null);
  }

  function switchRulesSigsTab(tab) {
    var signatures = tab === 'signatures';
    var tr = $('tab-rules');
    var ts = $('tab-signatures');
    var pr = $('panel-rules');
    var ps = $('panel-signatures');
    if (tr) tr.setAttribute('aria-selected', signatures ? 'false' : 'true');
    if (ts) ts.setAttribute('aria-selected', signatures ? 'true' : 'false');
    // Tab reaches the selected tab only; the arrows move between the two.
    if (tr) tr.tabIndex = signatures ? -1 : 0;
    if (ts) ts.tabIndex = signatures ? 0 : -1;
    if (pr) pr.hidden = signatures;
    if (ps) ps.hidden = !signatures;
  }

  function openRulesSignaturesModal(initialTab) {
    switchRulesSigsTab(initialTab || 'rules');
    toggleModal('rules-sigs-backdrop', true);
    loadRulesAndSignatures();
  }

  function openSettingsModal() {
    renderSettingsModal();
    toggleModal('settings-backdrop', true);
    loadKestoConfig();
  }

  // ==========================================================================
  // Reader, message HTML safety and message actions
  // ==========================================================================

  // region pure: lecteur
  var BASE_ALLOWED_TAGS = [
    'p', 'br', 'div', 'span', 'strong', 'b', 'em', 'i', 'u', 'ul', 'ol', 'li', 'blockquote', 'h1', 'h2', 'h3', 'h4',
    'table', 'thead', 'tbody', 'tr', 'th', 'td', 'hr', 'pre', 'code', 'a',
  ];
  var BASE_FORBID_TAGS = [
    'script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'select', 'textarea', 'link', 'meta',
    'base', 'svg', 'math', 'video', 'audio', 'source', 'picture',
  ];
  var BASE_FORBID_ATTR = ['style', 'onerror', 'onload', 'onclick', 'onmouseover', 'srcset', 'formaction'];

  // The style sheet of every frame document. The page's security policy
  // allows it by its SHA-256 digest: change both together.
  // The frame's scroll bar is drawn from this sheet, as the page's areas
  // beside the list draw theirs (see the page's style sheet): the engine's
  // overlay bar would fade out over five seconds after each opened message.
  // It takes the place of the body's right padding, so the text keeps its
  // width whether the message overflows or not.
  var FRAME_CSS =
    'body{margin:0;padding:18px 10px 18px 22px;background:#FFFFFF;color:#0B1B2B;' +
    'font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif;font-size:15px;line-height:1.65;' +
    'max-width:72ch;word-break:break-word;}' +
    'p{margin:0 0 12px;}' +
    'ul,ol{margin:0 0 12px;padding-left:20px;}' +
    'a{color:#123A63;text-decoration:underline;}' +
    'blockquote{margin:12px 0;padding-left:12px;border-left:2px solid #D6D8D2;color:#33414F;}' +
    'pre{background:#F5F5F1;padding:10px 12px;border-radius:4px;overflow-x:auto;font-size:13px;}' +
    'table{border-collapse:collapse;max-width:100%;}' +
    'th,td{border:1px solid #D6D8D2;padding:6px 8px;text-align:left;}' +
    'img{max-width:100%;height:auto;border-radius:4px;}' +
    'hr{border:0;border-top:1px solid #D6D8D2;margin:16px 0;}' +
    'html{scrollbar-gutter:stable;}' +
    '::-webkit-scrollbar{width:12px;height:12px;background:transparent;}' +
    '::-webkit-scrollbar-thumb{border:solid transparent;border-width:6px 2px 6px 5px;padding:1px;' +
    'border-radius:7px 4px 4px 7px/8px;background-clip:content-box;}' +
    '::-webkit-scrollbar-thumb:horizontal{border-width:5px 6px 2px 6px;border-radius:8px/7px 7px 4px 4px;}' +
    ':hover::-webkit-scrollbar-thumb,::-webkit-scrollbar-thumb:hover{background-color:rgba(0,0,0,.2);' +
    'box-shadow:inset 0 0 0 1px rgba(255,255,255,.4);}' +
    '::-webkit-scrollbar-thumb:hover{background-color:rgba(0,0,0,.4);}' +
    '::-webkit-scrollbar-thumb:active{background-color:rgba(0,0,0,.6);}' +
    '::-webkit-scrollbar-corner{background:transparent;}';

  var SAFE_DATA_IMAGE = /^data:image\/(png|jpeg|jpg|gif|webp|avif);base64,[A-Za-z0-9+/=\s]+$/i;

  // Only absolute https: and mailto: addresses are live links.
  function isSafeLinkHref(href) {
    var t = String(href === null || href === undefined ? '' : href).trim();
    if (t === '') return false;
    try {
      var u = new URL(t);
      return u.protocol === 'https:' || u.protocol === 'mailto:';
    } catch (e) {
      return false;
    }
  }

  function isSafeProxiedDataImage(src) {
    return SAFE_DATA_IMAGE.test(String(src === null || src === undefined ? '' : src).trim());
  }

  // Links of the message ask for a new window: the frame may not navigate
  // itself anywhere but its own origin (frame-src), and the shell's new-window
  // decision is what hands an https link to the system browser. No window ever
  // opens.
  function frameDocument(bodyHtml) {
    return (
      '<!doctype html><html lang="fr-CH"><head><meta charset="utf-8"><style>' +
      FRAME_CSS +
      '</style><base target="_blank"></head><body>' +
      bodyHtml +
      '</body></html>'
    );
  }

  // Media the frame will not show: images without a safe inline source
  // (remote images the back end neutralised have none) and players.
  function blockedMediaCount(doc) {
    var n = 0;
    var images = doc.getElementsByTagName('img');
    for (var k = 0; k < images.length; k++) {
      if (!isSafeProxiedDataImage(images[k].getAttribute('src') || '')) n += 1;
    }
    ['video', 'audio', 'iframe', 'object', 'embed'].forEach(function (t) {
      n += doc.getElementsByTagName(t).length;
    });
    return n;
  }

  function purifyLib() {
    return typeof DOMPurify !== 'undefined' && DOMPurify && typeof DOMPurify.sanitize === 'function' ? DOMPurify : null;
  }

  // One hook for every sanitising pass of the page: links keep their href
  // only when it is https: or mailto:, images stay only while the current
  // pass allows safe inline images.
  function ensurePurifyHook() {
    var lib = purifyLib();
    if (state.purifyHookInstalled || !lib || typeof lib.addHook !== 'function') return;
    lib.addHook('afterSanitizeAttributes', function (node) {
      var nom = node && node.nodeName ? String(node.nodeName).toLowerCase() : '';
      if (nom === 'a') {
        if (isSafeLinkHref(node.getAttribute('href') || '')) {
          node.setAttribute('rel', 'noopener noreferrer');
        } else {
          node.removeAttribute('href');
        }
      } else if (nom === 'img') {
        if (!(state.allowSafeDataImgInHook && isSafeProxiedDataImage(node.getAttribute('src') || ''))) {
          node.removeAttribute('src');
          if (node.parentNode) node.parentNode.removeChild(node);
        }
      }
    });
    state.purifyHookInstalled = true;
  }

  // Markup that may hold an element blockedMediaCount counts (the parser
  // makes an img of an image tag too). Without any, the count is 0 and the
  // body need not be parsed a second time for it.
  var BALISE_MEDIA = /<\s*\/?\s*(img|image|video|audio|iframe|object|embed)(?![a-z0-9-])/i;

  function sanitizeEmailHtml(rawHtml, allowProxiedDataImages) {
    var brut = String(rawHtml === null || rawHtml === undefined ? '' : rawHtml);
    var lib = purifyLib();
    var inerte = !lib || BALISE_MEDIA.test(brut) ? new DOMParser().parseFromString(brut, 'text/html') : null;
    var bloques = inerte ? blockedMediaCount(inerte) : 0;
    var propre;
    if (lib) {
      ensurePurifyHook();
      var avecImages = !!allowProxiedDataImages;
      state.allowSafeDataImgInHook = avecImages;
      try {
        propre = lib.sanitize(brut, {
          ALLOWED_TAGS: avecImages ? BASE_ALLOWED_TAGS.concat(['img']) : BASE_ALLOWED_TAGS.slice(),
          ALLOWED_ATTR: avecImages ? ['href', 'title', 'rel', 'src', 'alt'] : ['href', 'title', 'rel'],
          FORBID_TAGS: avecImages ? BASE_FORBID_TAGS.slice() : BASE_FORBID_TAGS.concat(['img']),
          FORBID_ATTR: BASE_FORBID_ATTR.slice(),
          ALLOW_DATA_ATTR: false,
        });
      } finally {
        state.allowSafeDataImgInHook = false;
      }
    } else {
      var texte = inerte.body ? inerte.body.textContent : brut;
      propre = '<p>' + escapeHtmlInterne(texte) + '</p>';
    }
    return { srcdoc: frameDocument(String(propre)), blockedExternal: bloques };
  }

  function remoteImagesBannerText(count) {
    return 'Affichage sécurisé : ' + count + (count === 1 ? ' image distante bloquée.' : ' images distantes bloquées.');
  }
  // endregion pure: lecteur

  var MESSAGE_BUTTON_IDS = [
    'btn-reply',
    'btn-reply-all',
    'btn-forward',
    'btn-archive',
    'btn-delete',
    'btn-star-reader',
    'btn-toggle-unread',
    'btn-spam',
    'btn-classify-kesto',
  ];

  function findRow(id) {
    for (var k = 0; k < state.messages.length; k++) {
      if (state.messages[k] && state.messages[k].id === id) return state.messages[k];
    }
    return null;
  }

  // Sets a field on the listed rows and on the open message among the ids.
  function updateMessages(ids, champ, valeur) {
    var ensemble = Object.create(null);
    ids.forEach(function (id) {
      ensemble[id] = true;
    });
    state.messages.forEach(function (m) {
      if (m && ensemble[m.id]) m[champ] = valeur;
    });
    if (state.selectedDetail && ensemble[state.selectedDetail.id]) state.selectedDetail[champ] = valeur;
  }

  function selectMessage(messageId, opts) {
    var o = opts || {};
    state.detailRequestSeq += 1;
    var numero = state.detailRequestSeq;
    state.selectedId = messageId;
    renderMessageList();
    // A caller may name the row itself for a message the list does not hold.
    var ligne = findRow(messageId) || (o.row && o.row.id === messageId ? o.row : null);
    if (!ligne) {
      state.selectedDetail = null;
      state.selectedThread = [];
      renderReader();
      return Promise.resolve();
    }
    if (ligne.is_outbox) {
      state.selectedDetail = ligne;
      state.selectedThread = [];
      renderReader();
      if (o.mobileSwitch) setMobilePane('reader');
      return Promise.resolve();
    }
    var demande = ipcInvoke('mail_get_message_detail', { message_id: messageId });
    if (o.after) demande = apresAttente(demande, o.after);
    return demande.then(
      function (detail) {
        if (numero !== state.detailRequestSeq) return;
        state.selectedDetail = detail && typeof detail === 'object' ? detail : ligne;
        state.selectedThread = [];
        if (o.markRead && ligne.is_unread) {
          ligne.is_unread = false;
          state.selectedDetail.is_unread = false;
          ipcInvoke('mail_mark_read', { message_ids: [messageId], read: true })
            .then(function () {
              return refreshFoldersAndCounts();
            })
            .catch(function () {});
        }
        renderReader();
        renderMessageList();
        if (o.mobileSwitch) setMobilePane('reader');
        var ouvert = state.selectedDetail;
        var nombre = typeof ouvert.thread_count === 'number' ? ouvert.thread_count : 1;
        if (ouvert.thread_id && nombre > 1) {
          ipcInvoke('mail_get_thread', { thread_id: ouvert.thread_id }).then(
            function (fil) {
              if (numero !== state.detailRequestSeq) return;
              state.selectedThread = Array.isArray(fil) ? fil : [];
              renderThreadHistory();
            },
            function () {}
          );
        }
      },
      function (err) {
        if (numero !== state.detailRequestSeq) return;
        state.selectedDetail = ligne;
        state.selectedThread = [];
        renderReader();
        showToast("Impossible d'ouvrir le message : " + extractErrorText(err));
      }
    );
  }

  function setHidden(id, hidden) {
    cacherSi($(id), hidden);
  }

  function setText(id, texte) {
    texteSi($(id), texte);
  }

  // Shows a document in the reader's frame. A new srcdoc in a frame that has
  // already loaded one is a navigation that adds a session history entry and
  // keeps the earlier document reachable from it: one per opened message (the
  // markup's empty frame counts as loaded). A fresh frame element in place of
  // the old one loads its document as its first, and the old frame goes with
  // its document.
  // The same document again (a redraw for a star or a read mark) loads nothing.
  function setFrame(doc) {
    var cadre = $('email-frame');
    if (!cadre || cadre.getAttribute('srcdoc') === doc) return;
    if (!cadre.parentNode) {
      cadre.setAttribute('srcdoc', doc);
      return;
    }
    var nouveau = cadre.cloneNode(false);
    nouveau.setAttribute('srcdoc', doc);
    cadre.parentNode.replaceChild(nouveau, cadre);
  }

  function setAvatar(nom) {
    var av = $('reader-avatar');
    if (!av) return;
    var classe = 'avatar av-' + avatarIndex(nom);
    if (av.className !== classe) av.className = classe;
    texteSi(av, initialsFromName(nom));
  }

  function bodyHtmlOf(m) {
    if (m.body_html_sanitized) return String(m.body_html_sanitized);
    if (m.body_html) return String(m.body_html);
    if (m.body_text) return '<p>' + escapeHtml(m.body_text).split('\n').join('<br>') + '</p>';
    return '<p>' + escapeHtml(m.snippet || '') + '</p>';
  }

  function renderReader() {
    var m = state.selectedDetail;
    var outbox = !!(m && m.is_outbox);
    MESSAGE_BUTTON_IDS.concat(['select-move-folder']).forEach(function (id) {
      var b = $(id);
      if (b && b.disabled !== (!m || outbox)) b.disabled = !m || outbox;
    });
    setHidden('btn-resume-draft', !m || !(state.view === 'drafts' || m.is_draft));
    setHidden('btn-outbox-retry', !outbox);
    setHidden('btn-outbox-cancel', !outbox);
    if (!m) {
      setText('reader-subject', 'Aucun message sélectionné');
      var av = $('reader-avatar');
      if (av) {
        av.className = 'avatar av-0';
        av.textContent = 'QZ';
      }
      setText('reader-from', '');
      setText('reader-to', '');
      setText('reader-time', '');
      setHidden('reader-cc', true);
      setHidden('reader-account-pill', true);
      setText('security-banner-text', 'Affichage sécurisé : aucun contenu externe chargé par défaut.');
      setHidden('security-banner-actions', true);
      setFrame(sanitizeEmailHtml('<p>Sélectionnez un message dans la liste.</p>', false).srcdoc);
      var barre = $('attachments-bar');
      if (barre) {
        while (barre.firstChild) barre.removeChild(barre.firstChild);
        barre.hidden = true;
      }
      populateMoveFolderSelect();
      renderThreadHistory();
      return;
    }
    var compte = findAccount(m.account_id);
    var expediteur = m.from_name || m.from_email || '(Inconnu)';
    setText('reader-subject', m.subject ? String(m.subject) : '(Sans objet)');
    setAvatar(expediteur);
    setText('reader-from', 'De : ' + expediteur + (m.from_email ? ' <' + m.from_email + '>' : ''));
    var a = formatAddressList(liste(m.to));
    setText('reader-to', 'À : ' + (a || compte.email || ''));
    var cc = formatAddressList(liste(m.cc));
    setText('reader-cc', cc ? 'Cc : ' + cc : '');
    setHidden('reader-cc', !cc);
    setText('reader-time', formatDateCh(m.received_at || m.sent_at, true));
    var pastille = $('reader-account-pill');
    if (pastille) {
      // The pill is drawn again only for another account's colour or address.
      var classePoint = 'dot ' + dotClassForColor(compte.badge_color);
      var point = pastille.firstChild;
      if (!(point && point.nodeType === 1 && point.className === classePoint && point.nextSibling &&
            point.nextSibling.nodeType === 3 && point.nextSibling.data === (compte.email || '') && !point.nextSibling.nextSibling)) {
        while (pastille.firstChild) pastille.removeChild(pastille.firstChild);
        point = element('span', classePoint);
        point.setAttribute('aria-hidden', 'true');
        pastille.appendChild(point);
        pastille.appendChild(document.createTextNode(compte.email || ''));
      }
      cacherSi(pastille, false);
    }
    var etoile = $('btn-star-reader');
    if (etoile) {
      attribut(etoile, 'aria-pressed', m.is_starred ? 'true' : 'false');
      texteSi(etoile, m.is_starred ? 'Suivi' : 'Suivre');
    }
    setText('btn-toggle-unread', m.is_unread ? 'Marquer lu' : 'Marquer non lu');
    var kesto = $('btn-classify-kesto');
    if (kesto) {
      var classe = m.kesto_status === 'classified';
      texteSi(kesto, classe ? 'Classé dans Kesto' : 'Envoyer dans Kesto');
      if (kesto.classList.contains('btn-kesto-done') !== classe) kesto.classList.toggle('btn-kesto-done', classe);
    }
    populateMoveFolderSelect();
    var autorise = m.remote_images_allowed === true;
    var rendu = sanitizeEmailHtml(bodyHtmlOf(m), autorise);
    setFrame(rendu.srcdoc);
    renderBanner(m, rendu.blockedExternal);
    renderAttachments(m);
    renderThreadHistory();
  }

  function renderBanner(m, bloquesPage) {
    var compte = typeof m.remote_images_count === 'number' && isFinite(m.remote_images_count) ? m.remote_images_count : 0;
    var bloques = Math.max(compte, bloquesPage);
    var texte;
    var actions = false;
    if (m.remote_images_allowed === true) {
      texte = 'Affichage sécurisé : images distantes chargées via le relais local (sans pistage direct).';
    } else if (bloques > 0 && !m.is_outbox) {
      texte = remoteImagesBannerText(bloques);
      actions = true;
    } else {
      texte = 'Affichage sécurisé : contenu externe bloqué par défaut.';
    }
    setText('security-banner-text', texte);
    setHidden('security-banner-actions', !actions);
  }

  function renderAttachments(m) {
    var barre = $('attachments-bar');
    if (!barre) return;
    while (barre.firstChild) barre.removeChild(barre.firstChild);
    var pieces = liste(m.attachments).filter(function (p) {
      return p && p.is_inline !== true;
    });
    barre.hidden = pieces.length === 0;
    pieces.forEach(function (p) {
      var carte = element('div', 'attachment-card');
      var meta = element('div', 'attachment-meta');
      meta.appendChild(element('span', 'attachment-name', p.filename ? String(p.filename) : 'piece-jointe'));
      meta.appendChild(element('span', 'attachment-size tabular-nums', p.size_bytes ? formatBytes(p.size_bytes) : ''));
      carte.appendChild(meta);
      if (!m.is_outbox) {
        var enregistrer = element('button', 'btn-inline', 'Enregistrer sous...');
        enregistrer.type = 'button';
        enregistrer.addEventListener('click', function () {
          ipcInvoke('mail_save_attachment', { attachment_id: p.id, message_id: m.id }).then(
            function (r) {
              // No path: the user cancelled the dialog.
              if (r && r.saved_path) showToast('Pièce jointe enregistrée : ' + r.saved_path);
            },
            function (err) {
              showToast('Erreur enregistrement : ' + extractErrorText(err));
            }
          );
        });
        var vers = element('button', 'btn-inline', 'Envoyer dans Kesto');
        vers.type = 'button';
        vers.addEventListener('click', function () {
          sendMessageToKesto(m.id, [p.id]);
        });
        carte.appendChild(enregistrer);
        carte.appendChild(vers);
      }
      barre.appendChild(carte);
    });
    if (pieces.length >= 2 && !m.is_outbox) {
      var tout = element('button', 'btn-ghost btn-sm', 'Tout enregistrer...');
      tout.type = 'button';
      tout.addEventListener('click', function () {
        ipcInvoke('mail_save_all_attachments', { message_id: m.id }).then(
          function (r) {
            if (r && r.saved_dir) showToast('Toutes les pièces jointes enregistrées dans ' + r.saved_dir);
          },
          function (err) {
            showToast('Erreur : ' + extractErrorText(err));
          }
        );
      });
      barre.appendChild(tout);
    }
  }

  function renderThreadHistory() {
    var histoire = $('thread-history');
    var badge = $('reader-thread-badge');
    var fil = state.selectedThread;
    if (histoire) while (histoire.firstChild) histoire.removeChild(histoire.firstChild);
    if (fil.length <= 1) {
      if (histoire) histoire.hidden = true;
      if (badge) badge.hidden = true;
      return;
    }
    if (badge) {
      badge.textContent = fil.length + ' messages dans ce fil';
      badge.hidden = false;
    }
    if (!histoire) return;
    histoire.hidden = false;
    var ouvert = state.selectedDetail;
    fil.forEach(function (t) {
      var b = element('button', 'thread-item-btn');
      b.type = 'button';
      if (ouvert && t.id === ouvert.id) b.setAttribute('aria-current', 'true');
      var resume = t.snippet || t.subject || '';
      b.appendChild(element('span', '', (t.from_name || t.from_email || '') + ' : ' + resume));
      b.appendChild(element('span', 'tabular-nums', formatListTimestamp(t.received_at || t.sent_at)));
      b.addEventListener('click', function () {
        state.selectedDetail = t;
        renderReader();
      });
      histoire.appendChild(b);
    });
  }

  // The options the move select shows, as a key: the select is refilled only
  // when they change (a refill resets the choice and makes the engine measure
  // the select again, at every opening of a message).
  var optionsDeplacer = null;

  function populateMoveFolderSelect() {
    var choix = $('select-move-folder');
    if (!choix) return;
    var m = state.selectedDetail;
    var options = [['', 'Déplacer vers...']];
    state.folders.forEach(function (d) {
      if (!d || (m && d.account_id !== m.account_id)) return;
      options.push([d.id, d.display_name || SPECIAL_FOLDER_LABELS[d.special_use] || d.remote_name || '']);
    });
    var cle = JSON.stringify(options);
    if (optionsDeplacer !== null && optionsDeplacer.select === choix && optionsDeplacer.cle === cle &&
        choix.options.length === options.length) {
      if (choix.selectedIndex !== 0) choix.selectedIndex = 0;
      return;
    }
    optionsDeplacer = { select: choix, cle: cle };
    while (choix.firstChild) choix.removeChild(choix.firstChild);
    options.forEach(function (x) {
      var o = element('option', '', x[1]);
      o.value = x[0];
      choix.appendChild(o);
    });
  }

  function idsNonVides(ids) {
    return Array.isArray(ids) ? ids.filter(function (id) { return id !== null && id !== undefined && id !== ''; }) : [];
  }

  function clearChecks() {
    state.checkedIds = Object.create(null);
  }

  function toggleStarMessages(ids, starred) {
    var liste2 = idsNonVides(ids);
    if (liste2.length === 0) return Promise.resolve();
    return ipcInvoke('mail_toggle_star', { message_ids: liste2, starred: !!starred }).then(
      function () {
        updateMessages(liste2, 'is_starred', !!starred);
        renderMessageList();
        renderReader();
        return refreshFoldersAndCounts();
      },
      function (err) {
        showToast('Erreur suivi : ' + extractErrorText(err));
      }
    );
  }

  function markReadMessages(ids, read) {
    var liste2 = idsNonVides(ids);
    if (liste2.length === 0) return Promise.resolve();
    return ipcInvoke('mail_mark_read', { message_ids: liste2, read: !!read }).then(
      function () {
        updateMessages(liste2, 'is_unread', !read);
        clearChecks();
        renderMessageList();
        renderReader();
        return refreshFoldersAndCounts();
      },
      function (err) {
        showToast('Erreur statut de lecture : ' + extractErrorText(err));
      }
    );
  }

  // Runs commands that move messages away; on success clears the ticks,
  // shows the toast and reloads counters, then the list from its first row.
  function moveAway(appels, texteSucces, prefixeErreur) {
    return Promise.all(
      appels.map(function (a) {
        return ipcInvoke(a[0], a[1]).then(
          function () {
            return { ok: true };
          },
          function (err) {
            return { ok: false, err: err };
          }
        );
      })
    ).then(function (r) {
      var echec = null;
      var reussis = [];
      r.forEach(function (x, k) {
        if (x.ok) reussis.push(k);
        else if (!echec) echec = x;
      });
      if (echec) {
        showToast(prefixeErreur + extractErrorText(echec.err));
        if (reussis.length === 0) return;
      } else {
        clearChecks();
        showToast(texteSucces(reussis));
      }
      return refreshFoldersAndCounts().then(function () {
        return loadCurrentList(false);
      });
    });
  }

  function archiveMessages(ids) {
    var liste2 = idsNonVides(ids);
    if (liste2.length === 0) return Promise.resolve();
    return moveAway(
      [['mail_archive_messages', { message_ids: liste2 }]],
      function () {
        return liste2.length === 1 ? 'Message archivé.' : liste2.length + ' messages archivés.';
      },
      'Erreur archivage : '
    );
  }

  // The folder kind of a message as the list or the reader knows it.
  function specialUseOf(id) {
    var r = findRow(id);
    if (r && typeof r.special_use === 'string') return r.special_use;
    var d = state.selectedDetail;
    if (d && d.id === id && typeof d.special_use === 'string') return d.special_use;
    return '';
  }

  // Only a message that lies in a trash folder is deleted for good: a search
  // in the trash view covers every folder, and its other hits go to the trash.
  function deleteMessages(ids) {
    var liste2 = idsNonVides(ids);
    if (liste2.length === 0) return Promise.resolve();
    var definitifs = liste2.filter(function (id) {
      return specialUseOf(id) === 'trash';
    });
    var corbeille = liste2.filter(function (id) {
      return specialUseOf(id) !== 'trash';
    });
    var appels = [];
    var textes = [];
    if (definitifs.length > 0) {
      appels.push(['mail_delete_messages', { message_ids: definitifs, permanent: true }]);
      textes.push('Suppression définitive effectuée.');
    }
    if (corbeille.length > 0) {
      appels.push(['mail_delete_messages', { message_ids: corbeille, permanent: false }]);
      textes.push('Déplacé vers la corbeille.');
    }
    return moveAway(
      appels,
      function () {
        return textes.join(' ');
      },
      'Erreur suppression : '
    );
  }

  function moveMessages(ids, targetFolderId) {
    var liste2 = idsNonVides(ids);
    if (liste2.length === 0 || !targetFolderId) return Promise.resolve();
    return moveAway(
      [['mail_move_messages', { message_ids: liste2, target_folder_id: targetFolderId }]],
      function () {
        return 'Message déplacé.';
      },
      'Erreur déplacement : '
    );
  }

  function markSpamMessages(ids, isSpam) {
    var liste2 = idsNonVides(ids);
    if (liste2.length === 0) return Promise.resolve();
    return moveAway(
      [['mail_mark_spam', { message_ids: liste2, is_spam: !!isSpam }]],
      function () {
        return isSpam ? 'Déplacé dans Indésirables.' : 'Restauré en boîte de réception.';
      },
      'Erreur indésirables : '
    );
  }

  function sendMessageToKesto(messageId, attachmentIds) {
    if (!messageId) return Promise.resolve();
    return ipcInvoke('mail_send_to_kesto', {
      message_id: messageId,
      attachment_ids: Array.isArray(attachmentIds) ? attachmentIds : null,
      mode: state.settings.kesto_mode || 'auto',
    }).then(
      function (r) {
        updateMessages([messageId], 'kesto_status', 'classified');
        renderMessageList();
        renderReader();
        showToast(r && r.message_fr ? r.message_fr : 'Envoyé dans Kesto avec succès.');
      },
      function (err) {
        showToast('Kesto : ' + extractErrorText(err));
      }
    );
  }

  function loadRemoteImages(trustSender) {
    var m = state.selectedDetail;
    if (!m || m.is_outbox) return Promise.resolve();
    var id = m.id;
    var confiance = !!trustSender;
    return ipcInvoke('mail_load_remote_images', { message_id: id, trust_sender: confiance }).then(
      function (r) {
        var ouvert = state.selectedDetail;
        if (ouvert && ouvert.id === id) {
          var copie = {};
          Object.keys(ouvert).forEach(function (k) {
            copie[k] = ouvert[k];
          });
          if (r && typeof r === 'object') {
            Object.keys(r).forEach(function (k) {
              copie[k] = r[k];
            });
          }
          copie.remote_images_allowed = true;
          state.selectedDetail = copie;
          renderReader();
        }
        showToast(confiance ? 'Expéditeur autorisé et images chargées.' : 'Images chargées via le proxy sécurisé.');
      },
      function (err) {
        showToast('Impossible de charger les images : ' + extractErrorText(err));
      }
    );
  }

  function triggerSyncNow() {
    if (state.syncing) return Promise.resolve();
    state.syncing = true;
    renderSyncFooter();
    var bouton = $('btn-sync-now');
    if (bouton) bouton.disabled = true;
    return ipcInvoke('mail_sync_now', {
      account_id: state.view === 'account' ? state.activeAccountId : null,
      folder_id: state.view === 'folder' ? state.activeFolderId : null,
    }).then(
      function (r) {
        state.syncing = false;
        state.lastSyncAt = r && r.synced_at ? r.synced_at : Date.now();
        state.syncBannerState = 'ok';
        state.syncStatusText = 'Connecté en continu';
        if (bouton) bouton.disabled = false;
        return refreshFoldersAndCounts()
          .then(function () {
            return loadCurrentList(true);
          })
          .then(function () {
            var n = r ? r.new_count : null;
            showToast(
              typeof n === 'number' && n > 0
                ? 'Synchronisation terminée : ' + n + ' nouveau(x) message(s).'
                : 'Boîtes synchronisées.'
            );
          });
      },
      function (err) {
        state.syncing = false;
        if (bouton) bouton.disabled = false;
        renderSyncFooter();
        showToast('Erreur de synchronisation : ' + extractErrorText(err));
      }
    );
  }

  function activeFolderIs(kind) {
    if (state.view !== 'folder') return false;
    var d = findFolder(state.activeFolderId);
    return !!d && d.special_use === kind;
  }

  // The open message, when message actions apply to it.
  function openMessage() {
    var m = state.selectedDetail;
    return m && !m.is_outbox ? m : null;
  }

  function resumeDraft() {
    var m = state.selectedDetail;
    if (!m) return;
    openComposer({
      title: 'Modifier le brouillon',
      draftId: m.draft_id || m.id,
      accountId: m.account_id,
      to: formatAddressList(liste(m.to)),
      cc: formatAddressList(liste(m.cc)),
      bcc: formatAddressList(liste(m.bcc)),
      subject: m.subject || '',
      bodyHtml: m.body_html_sanitized || m.body_html || '',
      bodyText: m.body_text || '',
      attachments: liste(m.attachments),
    });
  }

  function retryOutbox() {
    var m = state.selectedDetail;
    if (!m || !m.is_outbox) return Promise.resolve();
    return ipcInvoke('mail_retry_outbox', { outbox_id: m.id }).then(
      function () {
        showToast("Nouvelle tentative d'envoi lancée.");
        return loadCurrentList(true);
      },
      function (err) {
        showToast('Erreur : ' + extractErrorText(err));
      }
    );
  }

  function bindReader() {
    function sur(id, action) {
      var e = $(id);
      if (e) e.addEventListener('click', action);
    }
    function avecMessage(action) {
      return function () {
        var m = openMessage();
        if (m) action(m);
      };
    }
    sur('btn-reply', avecMessage(function () { replyAction('reply'); }));
    sur('btn-reply-all', avecMessage(function () { replyAction('reply-all'); }));
    sur('btn-forward', avecMessage(function () { replyAction('forward'); }));
    sur('btn-archive', avecMessage(function (m) { archiveMessages([m.id]); }));
    sur('btn-delete', avecMessage(function (m) { deleteMessages([m.id]); }));
    sur('btn-star-reader', avecMessage(function (m) { toggleStarMessages([m.id], !m.is_starred); }));
    sur('btn-toggle-unread', avecMessage(function (m) { markReadMessages([m.id], !!m.is_unread); }));
    sur(
      'btn-spam',
      avecMessage(function (m) {
        // In the junk views only a message that lies in a junk folder is
        // restored; a search hit from another folder is marked as junk.
        var vueIndesirables = state.view === 'junk' || activeFolderIs('junk');
        var restaurer = vueIndesirables && specialUseOf(m.id) === 'junk';
        markSpamMessages([m.id], !restaurer);
      })
    );
    sur('btn-classify-kesto', avecMessage(function (m) { sendMessageToKesto(m.id, null); }));
    sur('btn-resume-draft', resumeDraft);
    sur('btn-outbox-retry', retryOutbox);
    sur('btn-outbox-cancel', function () {
      var m = state.selectedDetail;
      if (m && m.is_outbox) cancelPendingOutbox(m.id);
    });
    sur('btn-load-remote-images', function () { loadRemoteImages(false); });
    sur('btn-trust-sender', function () { loadRemoteImages(true); });
    sur('btn-sync-now', function () { triggerSyncNow(); });
    var choix = $('select-move-folder');
    if (choix) {
      choix.addEventListener('change', function () {
        var cible = choix.value;
        choix.value = '';
        var m = openMessage();
        if (m && cible) moveMessages([m.id], cible);
      });
    }
  }

  // ==========================================================================
  // Message list, search and bulk actions
  // ==========================================================================

  function trimmedQuery() {
    return String(state.query || '').trim();
  }

  function checkedIdList() {
    return Object.keys(state.checkedIds);
  }

  function clearStaleChecks() {
    var presents = Object.create(null);
    state.messages.forEach(function (m) {
      presents[m.id] = true;
    });
    Object.keys(state.checkedIds).forEach(function (id) {
      if (!presents[id]) delete state.checkedIds[id];
    });
  }

  function renderBulkBar() {
    var barre = $('bulk-bar');
    var tout = $('chk-select-all');
    var n = checkedIdList().length;
    cacherSi(barre, n === 0);
    if (n > 0) texteSi($('bulk-count'), selectedCountText(n));
    var coche = n > 0 && state.messages.length > 0 && n === state.messages.length;
    if (tout && tout.checked !== coche) tout.checked = coche;
  }

  // The folder "Vider" empties in this view, or null.
  function emptyTargets() {
    if (state.view === 'folder') {
      var f = findFolder(state.activeFolderId);
      return f && (f.special_use === 'trash' || f.special_use === 'junk') ? [f] : [];
    }
    if (state.view === 'trash' || state.view === 'junk') {
      return state.folders.filter(function (x) {
        return x && x.special_use === state.view;
      });
    }
    return [];
  }

  // Writes a text or a hidden flag only when it changes: rewriting the same
  // text still replaces the node and makes the engine lay it out again.
  function texteSi(e, texte) {
    if (e && e.textContent !== texte) e.textContent = texte;
  }

  function cacherSi(e, cache) {
    if (e && e.hidden !== cache) e.hidden = cache;
  }

  function renderListHeader() {
    texteSi($('list-title'), viewTitle());
    texteSi($('list-count'), state.listLoaded === false ? 'Chargement…' : messageCountText(state.messages.length));
    var recherche = trimmedQuery() !== '';
    cacherSi($('btn-search-clear'), !recherche);
    var latence = $('search-latency');
    if (latence) {
      var montrer = recherche && typeof state.searchLatencyMs === 'number';
      cacherSi(latence, !montrer);
      texteSi(latence, montrer ? latencyText(state.messages.length, state.searchLatencyMs) : '');
    }
    // "Vider" empties whole folders: never offered over search results, which
    // are not the folder's content.
    cacherSi($('btn-empty-folder'), recherche || state.messages.length === 0 || emptyTargets().length === 0);
    renderBulkBar();
  }

  function element(tag, classe, texte) {
    var e = document.createElement(tag);
    if (classe) e.className = classe;
    if (texte !== undefined) e.textContent = texte;
    return e;
  }

  // What a row shows in its badge line: [extra class, text] pairs.
  function badgesDeLigne(msg) {
    var badges = [];
    var pj = attachmentCount(msg);
    if (pj > 0) badges.push(['', pj === 1 ? '1 pièce jointe' : pj + ' pièces jointes']);
    if (msg.kesto_status === 'classified') badges.push(['mini-badge-kesto', 'Kesto']);
    if (msg.is_outbox) {
      if (msg.outbox_status === 'failed') badges.push(['mini-badge-danger', "Échec d'envoi"]);
      else if (msg.outbox_status === 'undo_wait') badges.push(['mini-badge-warn', 'Envoi dans 5 s']);
      else badges.push(['mini-badge-warn', 'Hors-ligne']);
    }
    return badges;
  }

  // The elements of one row, and the message it shows now (`msg`): its
  // handlers read the row's message when they run, so the same elements can
  // show another message later.
  function construireLigne(msg) {
    var r = { msg: msg, sig: null, badgesCle: '' };
    r.li = element('li', 'message-row');
    var cellule = element('div', 'row-check-cell');
    r.coche = element('input', 'row-checkbox');
    r.coche.type = 'checkbox';
    r.coche.addEventListener('change', function (ev) {
      ev.stopPropagation();
      if (r.coche.checked) state.checkedIds[r.msg.id] = true;
      else delete state.checkedIds[r.msg.id];
      renderBulkBar();
    });
    cellule.appendChild(r.coche);

    r.bouton = element('button', 'message-btn');
    r.bouton.type = 'button';
    r.bouton.addEventListener('click', function () {
      selectMessage(r.msg.id, { markRead: true, mobileSwitch: true });
    });
    r.avatar = element('span', 'avatar');
    r.avatar.setAttribute('aria-hidden', 'true');
    r.bouton.appendChild(r.avatar);
    r.colonne = element('span', 'message-body-col');
    var haut = element('span', 'message-top');
    var exp = element('span', 'message-sender');
    r.point = element('span', 'dot');
    r.point.setAttribute('aria-hidden', 'true');
    exp.appendChild(r.point);
    r.nom = element('span', 'message-sender-name');
    exp.appendChild(r.nom);
    haut.appendChild(exp);
    r.temps = element('span', 'message-time tabular-nums');
    haut.appendChild(r.temps);
    r.colonne.appendChild(haut);
    r.sujet = element('span', 'message-subject');
    r.colonne.appendChild(r.sujet);
    r.extrait = element('span', 'message-snippet');
    r.colonne.appendChild(r.extrait);
    r.badges = null;
    r.bouton.appendChild(r.colonne);

    r.etoile = element('button', 'star-btn');
    r.etoile.type = 'button';
    r.etoile.addEventListener('click', function (ev) {
      ev.stopPropagation();
      // A drawn row outlives a reload that lists the same message again: the
      // star follows the row now listed.
      toggleStarMessages([r.msg.id], !(findRow(r.msg.id) || r.msg).is_starred);
    });

    r.li.appendChild(cellule);
    r.li.appendChild(r.bouton);
    r.li.appendChild(r.etoile);
    remplirLigne(r, msg);
    return r;
  }

  // Makes the row's elements show `msg`, writing only what differs from what
  // they show: a search answer refills the rows already in the list instead
  // of building new ones, so the engine lays out changed text rather than
  // styling new elements.
  function remplirLigne(r, msg) {
    r.msg = msg;
    var sujet = msg.subject ? String(msg.subject) : '';
    var classe = 'message-row' + (msg.is_unread ? ' message-unread' : '') + (msg.id === state.selectedId ? ' message-selected' : '');
    if (r.li.className !== classe) r.li.className = classe;
    var cochee = !!state.checkedIds[msg.id];
    if (r.coche.checked !== cochee) r.coche.checked = cochee;
    attribut(r.coche, 'aria-label', 'Sélectionner ' + (sujet || 'ce message'));
    if (msg.id === state.selectedId) attribut(r.bouton, 'aria-current', 'true');
    else if (r.bouton.hasAttribute('aria-current')) r.bouton.removeAttribute('aria-current');
    var expediteur = msg.from_name || msg.from_email || '(Inconnu)';
    var classeAvatar = 'avatar av-' + avatarIndex(expediteur);
    if (r.avatar.className !== classeAvatar) r.avatar.className = classeAvatar;
    texteSi(r.avatar, initialsFromName(expediteur));
    var classePoint = 'dot ' + dotClassForColor(findAccount(msg.account_id).badge_color);
    if (r.point.className !== classePoint) r.point.className = classePoint;
    texteSi(r.nom, expediteur);
    texteSi(r.temps, formatListTimestamp(msg.received_at || msg.sent_at));
    texteSi(r.sujet, (sujet || '(Sans objet)') + (msg.thread_count > 1 ? ' (' + msg.thread_count + ')' : ''));
    texteSi(r.extrait, msg.snippet ? String(msg.snippet) : '');
    var badges = badgesDeLigne(msg);
    var cle = badges.map(function (b) { return b.join('\u0001'); }).join('\u0002');
    if (cle !== r.badgesCle) {
      r.badgesCle = cle;
      if (r.badges) r.colonne.removeChild(r.badges);
      r.badges = null;
      if (badges.length > 0) {
        r.badges = element('span', 'message-badges');
        badges.forEach(function (b) {
          r.badges.appendChild(element('span', 'mini-badge' + (b[0] ? ' ' + b[0] : ''), b[1]));
        });
        r.colonne.appendChild(r.badges);
      }
    }
    texteSi(r.etoile, msg.is_starred ? '\u2605' : '\u2606');
    attribut(r.etoile, 'aria-pressed', msg.is_starred ? 'true' : 'false');
    attribut(r.etoile, 'aria-label', (msg.is_starred ? 'Retirer le suivi pour ' : 'Suivre ') + (sujet || 'ce message'));
    var inerte = !!msg.is_outbox;
    if (r.etoile.disabled !== inerte) r.etoile.disabled = inerte;
  }

  function buildMessageRowElement(msg) {
    return construireLigne(msg).li;
  }

  function spacer(hauteur) {
    var li = element('li', 'virtual-spacer');
    li.setAttribute('aria-hidden', 'true');
    li.style.height = hauteur + 'px';
    return li;
  }

  // Where the list is scrolled and how high it shows, as last read from the
  // list itself: on its scroll events, its size changes, and when it goes back
  // to the top. A redraw reads these instead of the list, because reading the
  // list's geometry after a change makes the engine lay the page out at once.
  var vueListe = { haut: 0, hauteur: 0 };
  // The rows drawn, by message id: the element, what it shows (its
  // signature), its check box and its button. A redraw keeps the element of a
  // row that stays drawn and shows the same, so a scroll only adds and removes
  // the rows that enter or leave the window.
  var rangsDessines = new Map();
  var espacesListe = { haut: null, bas: null };

  // Everything a row shows except its selection and its tick, which a kept row
  // updates in place.
  function signatureDeLigne(msg) {
    return [
      msg.is_unread ? 1 : 0,
      msg.is_starred ? 1 : 0,
      msg.is_outbox ? 1 : 0,
      msg.outbox_status,
      msg.kesto_status,
      msg.from_name,
      msg.from_email,
      msg.subject,
      msg.snippet,
      msg.thread_count,
      attachmentCount(msg),
      dotClassForColor(findAccount(msg.account_id).badge_color),
      formatListTimestamp(msg.received_at || msg.sent_at),
    ].join('\u0001');
  }

  function marquerLigne(r, msg) {
    var choisie = msg.id === state.selectedId;
    if (r.li.classList.contains('message-selected') !== choisie) r.li.classList.toggle('message-selected', choisie);
    if (choisie && r.bouton.getAttribute('aria-current') !== 'true') r.bouton.setAttribute('aria-current', 'true');
    else if (!choisie && r.bouton.hasAttribute('aria-current')) r.bouton.removeAttribute('aria-current');
    var cochee = !!state.checkedIds[msg.id];
    if (r.coche.checked !== cochee) r.coche.checked = cochee;
  }

  // The element of a row for this redraw: the one drawn before for this
  // message when it shows the same; else the one drawn before for it, or one
  // whose message leaves the window (`libres`, in list order), refilled; else
  // a new one.
  function rangDe(msg, avant, apres, libres) {
    var sig = signatureDeLigne(msg);
    var r = apres.has(msg.id) ? null : avant.get(msg.id);
    if (r && r.sig === sig) {
      r.msg = msg;
      marquerLigne(r, msg);
    } else {
      if (!r && libres.length > 0) r = libres.shift();
      if (r) remplirLigne(r, msg);
      else r = construireLigne(msg);
      r.sig = sig;
    }
    if (!apres.has(msg.id)) apres.set(msg.id, r);
    return r.li;
  }

  // The rows drawn before whose message is not among these: their elements
  // are refilled first, in the order they stand in the list, so a new answer
  // takes the rows in place and moves none.
  function lignesLibres(avant, lignes, debut, fin) {
    var gardes = new Set();
    for (var k = debut; k < fin; k++) gardes.add(lignes[k].id);
    var libres = [];
    avant.forEach(function (r, id) {
      if (!gardes.has(id)) libres.push(r);
    });
    return libres;
  }

  function espace(cle, hauteur) {
    var e = espacesListe[cle];
    if (!e) e = espacesListe[cle] = spacer(hauteur);
    var h = hauteur + 'px';
    if (e.style.height !== h) e.style.height = h;
    return e;
  }

  // The values of a longest strictly increasing run (not necessarily
  // adjacent) of these numbers, as a set.
  function suiteCroissante(valeurs) {
    var fins = [];
    var avant = [];
    for (var i = 0; i < valeurs.length; i++) {
      var bas = 0;
      var haut = fins.length;
      while (bas < haut) {
        var milieu = (bas + haut) >> 1;
        if (valeurs[fins[milieu]] < valeurs[i]) bas = milieu + 1;
        else haut = milieu;
      }
      avant[i] = bas > 0 ? fins[bas - 1] : -1;
      fins[bas] = i;
    }
    var garde = new Set();
    for (var k = fins.length > 0 ? fins[fins.length - 1] : -1; k >= 0; k = avant[k]) garde.add(valeurs[k]);
    return garde;
  }

  // Puts exactly these nodes in the list, in this order, moving as few as
  // possible: the longest run of nodes already in the right order stays, the
  // others are moved (a moved node is styled and laid out anew, like a new
  // one). A row refilled for a row entering at the other end is one move.
  function placerNoeuds(liste, noeuds) {
    var rang = new Map();
    for (var k = 0; k < noeuds.length; k++) rang.set(noeuds[k], k);
    var rangs = [];
    for (var n = liste.firstChild; n; ) {
      var suivant = n.nextSibling;
      if (!rang.has(n)) liste.removeChild(n);
      else rangs.push(rang.get(n));
      n = suivant;
    }
    var restent = suiteCroissante(rangs);
    var ref = null;
    for (var j = noeuds.length - 1; j >= 0; j--) {
      if (!restent.has(j)) liste.insertBefore(noeuds[j], ref);
      ref = noeuds[j];
    }
  }

  function attribut(e, nom, valeur) {
    if (e.getAttribute(nom) !== valeur) e.setAttribute(nom, valeur);
  }

  function renderMessageList() {
    renderListHeader();
    var liste = $('message-list');
    if (!liste) return;
    attribut(liste, 'aria-busy', state.listLoaded === false ? 'true' : 'false');
    renderRows(liste);
  }

  function renderRows(liste) {
    var lignes = state.messages;
    var noeuds = [];
    var avant = rangsDessines;
    var apres = new Map();
    rangsDessines = apres;
    if (lignes.length === 0) {
      var texte =
        state.listLoaded === false
          ? 'Chargement des messages…'
          : state.view === 'outbox' && trimmedQuery() === ''
            ? "Aucun message en attente dans la boîte d'envoi hors-ligne."
            : trimmedQuery() !== ''
              ? 'Aucun message trouvé pour cette recherche.'
              : 'Aucun message dans ce dossier.';
      var vide = liste.firstChild;
      if (!(vide && vide === liste.lastChild && vide.className === 'empty-state' && vide.textContent === texte)) {
        vide = element('li', 'empty-state', texte);
      }
      placerNoeuds(liste, [vide]);
      return;
    }
    if (lignes.length <= VIRTUAL_THRESHOLD) {
      var libres = lignesLibres(avant, lignes, 0, lignes.length);
      for (var i = 0; i < lignes.length; i++) noeuds.push(rangDe(lignes[i], avant, apres, libres));
      placerNoeuds(liste, noeuds);
      return;
    }
    if (vueListe.hauteur === 0) vueListe.hauteur = liste.clientHeight;
    var hauteur = state.settings.density === 'compact' ? ROW_HEIGHT_COMPACT : ROW_HEIGHT_COMFORTABLE;
    var visible = vueListe.hauteur || 640;
    // The list cannot be scrolled past its end: a shorter list than the one
    // the offset was read from starts its window where the engine will have
    // put the view.
    var offset = Math.max(0, Math.min(vueListe.haut, lignes.length * hauteur - visible));
    var w = virtualWindow(lignes.length, hauteur, offset, visible);
    if (w.first > 0) noeuds.push(espace('haut', w.top));
    var libresFenetre = lignesLibres(avant, lignes, w.first, w.end);
    for (var k = w.first; k < w.end; k++) noeuds.push(rangDe(lignes[k], avant, apres, libresFenetre));
    if (w.end < lignes.length) noeuds.push(espace('bas', w.bottom));
    placerNoeuds(liste, noeuds);
  }

  // A new view, search or filter starts at the top of the list.
  function listFromTop() {
    var liste = $('message-list');
    // Read before written: writing the offset, even the same one, makes the
    // engine lay the list out at once.
    if (liste && liste.scrollTop !== 0) liste.scrollTop = 0;
    vueListe.haut = 0;
  }

  function emptyFolder() {
    var cibles = emptyTargets();
    if (cibles.length === 0 || trimmedQuery() !== '') return;
    var bouton = $('btn-empty-folder');
    if (bouton) bouton.disabled = true;
    // In the unified trash or junk view every folder of that kind is emptied,
    // one after the other, stopping at the first failure.
    var suite = Promise.resolve();
    cibles.forEach(function (f) {
      suite = suite.then(function () {
        return ipcInvoke('mail_empty_folder', { folder_id: f.id });
      });
    });
    return suite
      .then(
        function () {
          showToast('Dossier vidé.');
          return refreshFoldersAndCounts().then(function () {
            return loadCurrentList(false);
          });
        },
        function (err) {
          showToast('Erreur : ' + extractErrorText(err));
        }
      )
      .then(function () {
        if (bouton) bouton.disabled = false;
      });
  }

  function bindMessageList() {
    var recherche = $('search-input');
    if (recherche) {
      recherche.addEventListener('input', function () {
        state.query = recherche.value;
        if (state.searchTimer !== null) clearTimeout(state.searchTimer);
        state.searchTimer = setTimeout(function () {
          state.searchTimer = null;
          listFromTop();
          loadCurrentList(false);
        }, SEARCH_PAUSE_MS);
      });
    }
    var effacer = $('btn-search-clear');
    if (effacer) {
      effacer.addEventListener('click', function () {
        if (recherche) recherche.value = '';
        state.query = '';
        if (state.searchTimer !== null) clearTimeout(state.searchTimer);
        state.searchTimer = null;
        listFromTop();
        loadCurrentList(false);
      });
    }
    ['all', 'unread', 'starred', 'attachments'].forEach(function (cle) {
      var chip = $('filter-' + cle);
      if (!chip) return;
      chip.addEventListener('click', function () {
        state.filter = cle;
        ['all', 'unread', 'starred', 'attachments'].forEach(function (autre) {
          var c = $('filter-' + autre);
          if (c) c.setAttribute('aria-pressed', autre === cle ? 'true' : 'false');
        });
        listFromTop();
        loadCurrentList(false);
      });
    });
    var liste = $('message-list');
    if (liste) {
      // The geometry is read as the event arrives, before anything changes;
      // a scroll moves only the rows, the header stays as it is.
      liste.addEventListener('scroll', function () {
        vueListe.haut = liste.scrollTop || 0;
        vueListe.hauteur = liste.clientHeight;
        if (state.messages.length > VIRTUAL_THRESHOLD) renderRows(liste);
      });
      if (typeof ResizeObserver === 'function') {
        new ResizeObserver(function () {
          var h = liste.clientHeight;
          if (h === vueListe.hauteur) return;
          vueListe.hauteur = h;
          if (state.messages.length > VIRTUAL_THRESHOLD) renderRows(liste);
        }).observe(liste);
      }
    }
    var tout = $('chk-select-all');
    if (tout) {
      tout.addEventListener('change', function () {
        state.checkedIds = Object.create(null);
        if (tout.checked) {
          state.messages.forEach(function (m) {
            state.checkedIds[m.id] = true;
          });
        }
        renderMessageList();
      });
    }
    var actions = [
      ['btn-bulk-read', function () { markReadMessages(checkedIdList(), true); }],
      ['btn-bulk-unread', function () { markReadMessages(checkedIdList(), false); }],
      ['btn-bulk-archive', function () { archiveMessages(checkedIdList()); }],
      ['btn-bulk-delete', function () { deleteMessages(checkedIdList()); }],
      ['btn-bulk-clear', function () { state.checkedIds = Object.create(null); renderMessageList(); }],
      ['btn-empty-folder', emptyFolder],
    ];
    actions.forEach(function (a) {
      var b = $(a[0]);
      if (b) b.addEventListener('click', a[1]);
    });
  }

  // ==========================================================================
  // Sidebar
  // ==========================================================================

  var VUES_UNIFIEES = ['unified', 'starred', 'drafts', 'outbox', 'sent', 'archive', 'junk', 'trash'];
  var TITRES_VUES = {
    unified: 'Boîte de réception',
    starred: 'Suivis',
    drafts: 'Brouillons',
    outbox: "Boîte d'envoi / Hors-ligne",
    sent: 'Envoyés',
    archive: 'Archives',
    junk: 'Indésirables',
    trash: 'Corbeille',
  };

  function viewTitle() {
    var q = trimmedQuery();
    if (q !== '') return 'Recherche : ' + q;
    if (Object.prototype.hasOwnProperty.call(TITRES_VUES, state.view)) return TITRES_VUES[state.view];
    if (state.view === 'account') return findAccount(state.activeAccountId).email || 'Compte';
    if (state.view === 'folder') {
      var f = findFolder(state.activeFolderId);
      if (!f) return 'Dossier';
      return f.display_name || f.remote_name || 'Dossier';
    }
    return 'Messages';
  }

  // A count the store did not give, or gave as something else than a number,
  // counts as 0.
  function compteDe(v) {
    return typeof v === 'number' && isFinite(v) ? v : 0;
  }

  // Unread messages, or every message when none is unread: what a junk or
  // custom folder shows.
  function nonLusSinonTotal(f) {
    var n = compteDe(f.unread_count);
    return n !== 0 ? n : compteDe(f.total_count);
  }

  function sidebarCounters() {
    var c = { unified: 0, starred: 0, drafts: 0, outbox: 0, sent: 0, archive: 0, junk: 0, trash: 0 };
    state.folders.forEach(function (f) {
      if (!f) return;
      switch (f.special_use) {
        case 'inbox':
          c.unified += compteDe(f.unread_count);
          break;
        case 'drafts':
        case 'sent':
        case 'archive':
        case 'trash':
          c[f.special_use] += compteDe(f.total_count);
          break;
        case 'junk':
          c.junk += nonLusSinonTotal(f);
          break;
        default:
          break;
      }
    });
    state.accounts.forEach(function (a) {
      if (a) c.starred += compteDe(a.starred_count);
    });
    if (c.starred === 0 && state.view === 'starred') c.starred = state.messages.length;
    state.outbox.forEach(function (o) {
      var st = o ? o.status : '';
      if (st !== 'sent' && st !== 'cancelled') c.outbox += 1;
    });
    return c;
  }

  function folderLabel(f) {
    return f.display_name || SPECIAL_FOLDER_LABELS[f.special_use] || f.remote_name || '';
  }

  function accountUnread(account, dossiers) {
    if (dossiers.length === 0) return compteDe(account.unread_count);
    var n = 0;
    dossiers.forEach(function (f) {
      if (f.special_use === 'inbox') n += compteDe(f.unread_count);
    });
    return n;
  }

  function creer(tag, classe, texte) {
    var e = document.createElement(tag);
    if (classe) e.className = classe;
    if (texte !== undefined) e.textContent = texte;
    return e;
  }

  function pastille(n) {
    return creer('span', 'count-pill tabular-nums', String(n));
  }

  function openFolder(account, folder) {
    state.view = folder ? 'folder' : 'account';
    state.activeAccountId = account.id;
    state.activeFolderId = folder ? folder.id : null;
    setMobilePane('list');
    listFromTop();
    return loadCurrentList(false);
  }

  function openNewFolderModal(accountId) {
    var id = $('folder-account-id');
    var nom = $('folder-name-input');
    if (id) id.value = accountId === undefined || accountId === null ? '' : String(accountId);
    if (nom) nom.value = '';
    toggleModal('folder-backdrop', true);
  }

  function renderAccountTree() {
    var nav = $('accounts-nav');
    if (!nav) return;
    while (nav.firstChild) nav.removeChild(nav.firstChild);
    state.accounts.forEach(function (account) {
      if (!account) return;
      var dossiers = state.folders.filter(function (f) {
        return f && f.account_id === account.id;
      });
      var ouvert = state.expandedAccounts[account.id] === true;
      var groupe = creer('div', 'account-group');
      var rang = creer('div', 'account-row');

      var plier = creer('button', 'account-expand-btn', ouvert ? '▾' : '▸');
      plier.type = 'button';
      plier.setAttribute('aria-expanded', ouvert ? 'true' : 'false');
      plier.setAttribute('aria-label', (ouvert ? 'Replier' : 'Déplier') + ' les dossiers de ' + (account.email || ''));
      plier.addEventListener('click', function () {
        state.expandedAccounts[account.id] = !ouvert;
        renderSidebar();
        // The tree is drawn anew: give the focus to this account's new button.
        var nouveaux = nav.querySelectorAll('.account-expand-btn');
        var rang = state.accounts.indexOf(account);
        if (rang >= 0 && nouveaux[rang]) nouveaux[rang].focus();
      });

      var bouton = creer('button', 'nav-item');
      bouton.type = 'button';
      var etiquette = creer('span', 'nav-item-label');
      var point = creer('span', 'dot ' + dotClassForColor(account.badge_color));
      point.setAttribute('aria-hidden', 'true');
      etiquette.appendChild(point);
      etiquette.appendChild(document.createTextNode(account.email || ''));
      bouton.appendChild(etiquette);
      bouton.appendChild(pastille(accountUnread(account, dossiers)));
      bouton.setAttribute('aria-current', state.view === 'account' && state.activeAccountId === account.id ? 'true' : 'false');
      bouton.addEventListener('click', function () {
        openFolder(account, null);
      });

      rang.appendChild(plier);
      rang.appendChild(bouton);
      groupe.appendChild(rang);

      if (ouvert) {
        var sous = creer('div', 'account-folders-list');
        dossiers.forEach(function (f) {
          var b = creer('button', 'nav-item nav-item-sub');
          b.type = 'button';
          b.appendChild(creer('span', 'nav-item-label', folderLabel(f)));
          var n = f.special_use === 'inbox' ? compteDe(f.unread_count) : nonLusSinonTotal(f);
          if (n > 0) b.appendChild(pastille(n));
          b.setAttribute('aria-current', state.view === 'folder' && state.activeFolderId === f.id ? 'true' : 'false');
          b.addEventListener('click', function () {
            openFolder(account, f);
          });
          sous.appendChild(b);
        });
        var nouveau = creer('button', 'nav-item nav-item-sub nav-item-new-folder', '+ Nouveau dossier');
        nouveau.type = 'button';
        nouveau.addEventListener('click', function () {
          openNewFolderModal(account.id);
        });
        sous.appendChild(nouveau);
        groupe.appendChild(sous);
      }
      nav.appendChild(groupe);
    });
  }

  // What the sidebar was last drawn from. A list answer redraws it only when
  // one of these changed (a search answer changes none of them); every other
  // caller redraws it always.
  var barreDessinee = null;

  function entreesBarreLaterale() {
    return [state.view, state.activeAccountId, state.activeFolderId, state.accounts, state.folders, state.outbox];
  }

  function barreLateraleChangee() {
    var e = entreesBarreLaterale();
    if (barreDessinee === null) return true;
    for (var k = 0; k < e.length; k++) if (e[k] !== barreDessinee[k]) return true;
    return false;
  }

  function renderSidebar() {
    barreDessinee = entreesBarreLaterale();
    var c = sidebarCounters();
    VUES_UNIFIEES.forEach(function (cle) {
      var compteur = $('count-' + cle);
      if (compteur) compteur.textContent = String(c[cle]);
      var b = $('nav-' + cle);
      if (b) b.setAttribute('aria-current', state.view === cle ? 'true' : 'false');
    });
    renderAccountTree();
    renderSyncFooter();
  }

  // region pure: barre
  // The footer's dot class, badge class (or null) and label for the manual
  // synchronisation flag, the last reported state and its text, and the
  // accounts' stored states; the first row that holds wins.
  function syncFooterState(syncing, bannerState, statusText, accounts) {
    var a = Array.isArray(accounts) ? accounts : [];
    var statutDe = function (liste) {
      return a.some(function (c) {
        return c && liste.indexOf(c.sync_status) >= 0;
      });
    };
    if (syncing === true || bannerState === 'syncing') return ['dot dot-blue', null, 'Synchronisation en cours...'];
    if (bannerState === 'error' || statutDe(['error', 'reauth_required'])) {
      // An error event's text first; else the stored text of an account whose
      // synchronisation failed (a folder that could not be brought in), so the
      // failure still shows after the list of accounts is reloaded.
      if (bannerState === 'error' && statusText) return ['dot dot-red', 'sync-error', statusText];
      var enEchec = a.filter(function (c) {
        return c && c.sync_status === 'error' && typeof c.last_error_fr === 'string' && c.last_error_fr !== '';
      })[0];
      return ['dot dot-red', 'sync-error', enEchec ? enEchec.last_error_fr : 'Reconnexion requise'];
    }
    if (bannerState === 'offline' || statutDe(['offline'])) {
      return ['dot dot-amber', 'sync-warn', 'Mode hors-ligne (cache local)'];
    }
    return ['dot dot-green', null, statusText || 'Connecté en continu'];
  }

  // The footer's meta line: the accounts listed, then the time of the last
  // synchronisation as already formatted, or the local cache window.
  function syncMetaText(accountCount, lastSyncText, windowDays) {
    var debut = accountCount === 1 ? '1 compte actif' : accountCount + ' comptes actifs';
    var suite = lastSyncText ? ', MAJ ' + lastSyncText : ', cache ' + windowDays + ' j';
    return debut + suite + '.';
  }
  // endregion pure: barre

  function renderSyncFooter() {
    var point = $('sync-dot');
    var etiquette = $('sync-status-label');
    var meta = $('sync-meta');
    if (!point || !etiquette || !meta) return;
    var badge = point.parentElement;
    if (badge) badge.classList.remove('sync-warn', 'sync-error');
    var r = syncFooterState(state.syncing, state.syncBannerState, state.syncStatusText, state.accounts);
    point.className = r[0];
    if (badge && r[1]) badge.classList.add(r[1]);
    etiquette.textContent = r[2];
    var maj = state.lastSyncAt === null || state.lastSyncAt === undefined ? '' : formatListTimestamp(state.lastSyncAt);
    meta.textContent = syncMetaText(state.accounts.length, maj, state.settings.sync_window_days);
  }

  function submitNewFolder() {
    var id = $('folder-account-id');
    var nom = $('folder-name-input');
    var compte = id ? id.value : '';
    var texte = nom ? String(nom.value).trim() : '';
    if (compte === '' || texte === '') {
      showToast('Indiquez un nom de dossier.');
      return Promise.resolve();
    }
    var bouton = $('btn-folder-save');
    if (bouton) bouton.disabled = true;
    return ipcInvoke('mail_create_folder', { account_id: compte, name: texte }).then(
      function () {
        if (bouton) bouton.disabled = false;
        toggleModal('folder-backdrop', false);
        showToast('Dossier créé : ' + texte);
        return refreshFoldersAndCounts();
      },
      function (err) {
        if (bouton) bouton.disabled = false;
        showToast('Erreur création dossier : ' + extractErrorText(err));
      }
    );
  }

  function bindSidebar() {
    VUES_UNIFIEES.forEach(function (cle) {
      var b = $('nav-' + cle);
      if (b) {
        b.addEventListener('click', function () {
          navigateToView(cle);
        });
      }
    });
    var outils = [
      ['btn-open-contacts', openContactsModal],
      ['btn-open-rules-sigs', function () {
        openRulesSignaturesModal('rules');
      }],
      ['btn-open-settings', openSettingsModal],
    ];
    outils.forEach(function (o) {
      var b = $(o[0]);
      if (b) b.addEventListener('click', o[1]);
    });
    ['btn-folder-close', 'btn-folder-cancel'].forEach(function (id) {
      var b = $(id);
      if (b) {
        b.addEventListener('click', function () {
          toggleModal('folder-backdrop', false);
        });
      }
    });
    var form = $('folder-form');
    if (form) {
      form.addEventListener('submit', function (ev) {
        ev.preventDefault();
        submitNewFolder();
      });
    }
  }

  // ==========================================================================
  // Account set-up: provider presets and the local guess
  // ==========================================================================

  // region pure: presets
  // The servers and texts of the mail providers the set-up knows. The ids,
  // hosts and domains are those of the back end's own presets, so a discovery
  // answer and the local guess name the same servers.
  function providerPreset(id, label, detectedLabel, servers, badgeColor, extra) {
    var row = {
      id: id,
      label: label,
      detected_label: detectedLabel,
      supports_oauth: !!(extra && extra.oauth_provider),
      imap_host: servers[0],
      imap_port: servers[1],
      imap_security: servers[2],
      smtp_host: servers[3],
      smtp_port: servers[4],
      smtp_security: servers[5],
      badge_color: badgeColor,
    };
    var cles = extra ? Object.keys(extra) : [];
    for (var k = 0; k < cles.length; k++) row[cles[k]] = extra[cles[k]];
    return Object.freeze(row);
  }

  var TLS = 'implicit_tls';
  var STARTTLS = 'starttls';

  var PROVIDERS = Object.freeze({
    bluewin: providerPreset('bluewin', 'Bluewin', 'Bluewin détecté',
      ['imaps.bluewin.ch', 993, TLS, 'smtpauths.bluewin.ch', 465, TLS], '#7A5500', {
        app_password_help: 'Chez Swisscom, le mot de passe e-mail peut être différent de votre Swisscom Login.',
        help_link_label: "Ouvrir l'aide Swisscom Bluewin",
      }),
    infomaniak: providerPreset('infomaniak', 'Infomaniak', 'Infomaniak détecté',
      ['mail.infomaniak.com', 993, TLS, 'mail.infomaniak.com', 465, TLS], '#1F7A4D', {
        app_password_help: "Vérifiez le mot de passe de votre adresse mail ou votre mot de passe d'application kSuite.",
        help_link_label: "Ouvrir l'espace Infomaniak",
      }),
    pellmora: providerPreset('pellmora', 'Pellmora Mail', 'Pellmora Mail détecté',
      ['mail.pellmora.net', 993, TLS, 'mail.pellmora.net', 465, TLS], '#123A63'),
    hostpoint: providerPreset('hostpoint', 'Hostpoint', 'Hostpoint détecté',
      ['imap.mail.hostpoint.ch', 993, TLS, 'asmtp.mail.hostpoint.ch', 465, TLS], '#123A63'),
    cyon: providerPreset('cyon', 'Cyon', 'Cyon détecté', ['mail.cyon.ch', 993, TLS, 'mail.cyon.ch', 465, TLS], '#123A63'),
    sunrise: providerPreset('sunrise', 'Sunrise', 'Sunrise détecté',
      ['imap.sunrise.ch', 993, TLS, 'smtp.sunrise.ch', 465, TLS], '#7A5500'),
    salt: providerPreset('salt', 'Salt', 'Salt détecté', ['imap.salt.ch', 993, TLS, 'smtp.salt.ch', 587, STARTTLS], '#0E6666'),
    netplus: providerPreset('netplus', 'Netplus', 'Netplus détecté',
      ['imap.netplus.ch', 993, TLS, 'smtp.netplus.ch', 465, TLS], '#1F7A4D'),
    vtx: providerPreset('vtx', 'VTX', 'VTX détecté', ['mail.vtx.ch', 993, TLS, 'smtp.vtx.ch', 465, TLS], '#123A63'),
    icloud: providerPreset('icloud', 'iCloud Mail', 'iCloud détecté',
      ['imap.mail.me.com', 993, TLS, 'smtp.mail.me.com', 587, STARTTLS], '#0E6666', {
        app_password_help: 'Apple exige un mot de passe spécifique pour application généré depuis votre compte Apple.',
        help_link_label: 'Ouvrir appleid.apple.com',
      }),
    gmail: providerPreset('gmail', 'Gmail', 'Gmail détecté', ['imap.gmail.com', 993, TLS, 'smtp.gmail.com', 465, TLS],
      '#B3402F', {
        oauth_provider: 'google',
        app_password_help:
          "Utilisez un mot de passe d'application Google (16 caractères) généré dans la sécurité de votre compte.",
        help_link_label: "Créer un mot de passe d'application Google",
      }),
    outlook: providerPreset('outlook', 'Outlook / Microsoft 365', 'Compte Microsoft détecté',
      ['outlook.office365.com', 993, TLS, 'smtp.office365.com', 587, STARTTLS], '#6B4C9A', { oauth_provider: 'microsoft' }),
    gmx: providerPreset('gmx', 'GMX Mail', 'GMX détecté', ['imap.gmx.net', 993, TLS, 'mail.gmx.net', 465, TLS], '#0E6666', {
      app_password_help: "Vérifiez que l'accès IMAP est activé dans les paramètres de votre boîte GMX.",
      help_link_label: "Ouvrir l'aide GMX",
    }),
    yahoo: providerPreset('yahoo', 'Yahoo Mail', 'Yahoo Mail détecté',
      ['imap.mail.yahoo.com', 993, TLS, 'smtp.mail.yahoo.com', 465, TLS], '#6B4C9A', {
        app_password_help: "Yahoo exige un mot de passe d'application généré depuis la sécurité de votre compte.",
        help_link_label: 'Ouvrir la sécurité Yahoo',
      }),
    proton_bridge: providerPreset('proton_bridge', 'Proton Mail Bridge', 'Proton Mail Bridge détecté',
      ['127.0.0.1', 1143, STARTTLS, '127.0.0.1', 1025, STARTTLS], '#6B4C9A', {
        password_note: 'Utilisez le mot de passe local affiché dans Proton Mail Bridge.',
        app_password_help:
          'Vérifiez que Proton Mail Bridge est ouvert sur cet ordinateur et utilisez son mot de passe local.',
        help_link_label: "Ouvrir l'aide Proton Mail Bridge",
      }),
    srv: providerPreset('srv', 'Serveur mail', 'Serveur mail détecté automatiquement', ['', 993, TLS, '', 465, TLS], '#123A63'),
    autoconfig: providerPreset('autoconfig', 'Serveur mail', 'Serveur mail détecté automatiquement',
      ['', 993, TLS, '', 465, TLS], '#123A63'),
    imap: providerPreset('imap', 'Serveur à confirmer', 'Serveur à confirmer', ['', 993, TLS, '', 465, TLS], '#0E6666'),
  });

  // E-mail domain -> provider, with the servers of a domain that has its own.
  var CLIENT_DOMAIN_PRESETS = (function () {
    var parFournisseur = [
      ['gmail', ['gmail.com', 'googlemail.com']],
      ['outlook', ['outlook.com', 'outlook.fr', 'outlook.de', 'hotmail.com', 'hotmail.fr', 'hotmail.de', 'hotmail.ch',
        'live.com', 'live.fr', 'live.de', 'live.ch', 'msn.com', 'office365.com']],
      ['bluewin', ['bluewin.ch', 'bluemail.ch', 'swisscom.ch']],
      ['icloud', ['icloud.com', 'me.com', 'mac.com']],
      ['infomaniak', ['infomaniak.com', 'infomaniak.ch', 'ik.me', 'ikmail.com', 'etik.com']],
      ['hostpoint', ['hostpoint.ch']],
      ['cyon', ['cyon.ch']],
      ['pellmora', ['pellmora.ch', 'pellmora.com']],
      ['sunrise', ['sunrise.ch', 'hispeed.ch', 'swissonline.ch', 'dplanet.ch']],
      ['salt', ['salt.ch', 'gomo.ch']],
      ['netplus', ['netplus.ch', 'websud.ch', 'netplanet.ch']],
      ['vtx', ['vtx.ch', 'vtxnet.ch', 'vtxmail.ch']],
      ['gmx', ['gmx.ch', 'gmx.net', 'gmx.de', 'gmx.at', 'gmx.com', 'gmx.fr']],
      ['yahoo', ['yahoo.com', 'yahoo.fr', 'yahoo.de', 'yahoo.ch', 'ymail.com']],
      ['proton_bridge', ['proton.me', 'protonmail.com', 'protonmail.ch', 'pm.me']],
    ];
    var propres = { 'vtxmail.ch': { imap_host: 'imap.vtxmail.ch', smtp_host: 'smtp.vtxmail.ch' } };
    var table = {};
    parFournisseur.forEach(function (ligne) {
      ligne[1].forEach(function (domaine) {
        var entree = { provider_id: ligne[0] };
        var serveurs = propres[domaine];
        if (serveurs) {
          entree.imap_host = serveurs.imap_host;
          entree.smtp_host = serveurs.smtp_host;
        }
        table[domaine] = Object.freeze(entree);
      });
    });
    return Object.freeze(table);
  })();

  function hasOwnKey(obj, key) {
    return typeof key === 'string' && Object.prototype.hasOwnProperty.call(obj, key);
  }

  var SERVER_FIELDS = ['imap_host', 'imap_port', 'imap_security', 'smtp_host', 'smtp_port', 'smtp_security'];

  // Turns an address (already trimmed and lower-cased) into a discovery
  // record without asking the back end: the preset of a known domain, else
  // "mail." and the domain. The OAuth2 readiness flags are always false.
  function buildLocalFallbackDiscovery(email) {
    var at = email.indexOf('@');
    var domain = at >= 0 ? email.slice(at + 1) : '';
    if (hasOwnKey(CLIENT_DOMAIN_PRESETS, domain)) {
      var entree = CLIENT_DOMAIN_PRESETS[domain];
      var preset = hasOwnKey(PROVIDERS, entree.provider_id) ? PROVIDERS[entree.provider_id] : PROVIDERS.imap;
      var connu = {
        email: email,
        provider_id: preset.id,
        display_name: preset.label,
        auth_mode: preset.supports_oauth ? 'oauth2_' + preset.oauth_provider : 'password',
      };
      SERVER_FIELDS.forEach(function (cle) {
        var v = entree[cle];
        connu[cle] = v !== undefined && v !== null && v !== '' && v !== 0 ? v : preset[cle];
      });
      connu.from_preset = true;
      connu.detected = true;
      connu.detection_source = 'preset';
      connu.google_oauth_ready = false;
      connu.microsoft_oauth_ready = false;
      connu.oauth_ready = false;
      return connu;
    }
    return {
      email: email,
      provider_id: 'imap',
      display_name: domain,
      auth_mode: 'password',
      imap_host: 'mail.' + domain,
      imap_port: 993,
      imap_security: 'implicit_tls',
      smtp_host: 'mail.' + domain,
      smtp_port: 465,
      smtp_security: 'implicit_tls',
      from_preset: false,
      detected: false,
      detection_source: 'heuristic',
      google_oauth_ready: false,
      microsoft_oauth_ready: false,
      oauth_ready: false,
    };
  }

  // Whether an address (already trimmed and lower-cased) has an acceptable
  // form: at most 254 characters, no white space, one "@" between two
  // non-empty parts, a domain with an inner dot and no empty label.
  function isValidEmailAddress(email) {
    if (typeof email !== 'string' || email === '' || Array.from(email).length > 254 || /\s/.test(email)) return false;
    var parts = email.split('@');
    if (parts.length !== 2 || parts[0] === '' || parts[1] === '') return false;
    var domain = parts[1];
    return domain.indexOf('.') >= 0 && domain.charAt(0) !== '.' && domain.charAt(domain.length - 1) !== '.' &&
      domain.indexOf('..') < 0;
  }
  // endregion pure: presets

  // ==========================================================================
  // Account set-up: the two-step form of the onboarding screen and the dialog
  // ==========================================================================

  var EXAMPLE_ADDRESS = 'prenom.nom@exemple.ch';
  var DEFAULT_BADGE_COLOR = '#123A63';
  var TEXT_DETECTED_AUTO = 'Serveur mail détecté automatiquement';
  var TEXT_PASSWORD_LABEL = 'Votre mot de passe';
  var TEXT_PASSWORD_PLACEHOLDER = 'Mot de passe de votre boîte';
  var TEXT_GOOGLE_COPY =
    "La connexion s'ouvre dans votre navigateur habituel. Aucun mot de passe n'est enregistré dans l'application.";
  var TEXT_MICROSOFT_COPY =
    "La connexion Microsoft s'ouvre dans votre navigateur habituel. Aucun mot de passe n'est enregistré dans l'application.";

  function showBoxText(box, text) {
    if (!box) return;
    box.textContent = text || '';
    box.hidden = !text;
  }

  function nonEmptyText(v) {
    return typeof v === 'string' && v !== '';
  }

  function validPort(v) {
    var n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return isFinite(n) && n > 0 ? n : null;
  }

  // The port field as a number; the default when it is empty, 0 or not a number.
  function portFromField(field, fallback) {
    var text = field ? String(field.value).trim() : '';
    var n = text === '' ? NaN : Number(text);
    return isFinite(n) && n !== 0 ? n : fallback;
  }

  function openProviderHelp(providerId) {
    return ipcInvoke('mail_open_provider_help', { provider_id: providerId }).then(
      function () {
        showToast('Page officielle ouverte dans votre navigateur.');
      },
      function (err) {
        showToast(extractErrorText(err));
      }
    );
  }

  function bindAccountForm(prefix, options) {
    function el(suffix) {
      return $(prefix + '-' + suffix);
    }
    var step1 = el('step-1');
    var step2 = el('step-2');
    if (!step1 || !step2) return { reset: function () {} };

    var emailField = el('email');
    var emailError = el('email-error');
    var continueBtn = $(options.continueBtnId);
    var submitBtn = $(options.submitBtnId);
    var dot = el('detected-dot');
    var title = el('detected-title');
    var detectedEmail = el('detected-email');
    var oauthPanel = el('oauth-panel');
    var oauthCopy = el('oauth-copy');
    var oauthBtn = el('btn-oauth-connect');
    var microsoftPanel = el('microsoft-pending-panel');
    var microsoftOther = el('btn-microsoft-other');
    var gmailNotice = el('gmail-app-notice');
    var heuristicNotice = el('heuristic-notice');
    var heuristicCopy = el('heuristic-copy');
    var passwordPanel = el('password-panel');
    var passwordLabel = el('password-label');
    var password = el('password');
    var togglePwd = el('toggle-pwd');
    var passwordNote = el('password-note');
    var statusLine = el('status-line');
    var errorBox = el('error-box');
    var helpBox = el('auth-help-box');
    var helpText = el('auth-help-text');
    var helpBtn = el('btn-auth-help');
    var advanced = el('advanced-details');
    // The summary tells assistive technology whether the advanced fields are shown.
    var advancedSummary = advanced.querySelector('summary');
    function markAdvanced() {
      advancedSummary.setAttribute('aria-expanded', advanced.open ? 'true' : 'false');
    }
    advanced.addEventListener('toggle', markAdvanced);
    markAdvanced();
    var oauthError = el('oauth-error-box');
    var fields = {
      display_name: el('display-name'),
      username: el('username'),
      imap_host: el('imap-host'),
      imap_port: el('imap-port'),
      imap_security: el('imap-sec'),
      color: el('color'),
      smtp_host: el('smtp-host'),
      smtp_port: el('smtp-port'),
      smtp_security: el('smtp-sec'),
    };

    var ctrl = { currentEmail: '', currentProviderId: 'imap', currentOAuthProvider: null };

    function maskPassword() {
      password.value = '';
      password.type = 'password';
      togglePwd.textContent = 'Afficher';
      togglePwd.setAttribute('aria-pressed', 'false');
    }

    function clearStep2Messages() {
      showBoxText(errorBox, '');
      showBoxText(oauthError, '');
      showBoxText(statusLine, '');
      helpBox.hidden = true;
      helpText.textContent = '';
    }

    function goToStep1(focus) {
      step2.hidden = true;
      step1.hidden = false;
      showBoxText(emailError, '');
      clearStep2Messages();
      maskPassword();
      advanced.open = false;
      if (focus) {
        emailField.focus();
        emailField.select();
      }
    }

    function showPasswordPanel(label, placeholder) {
      passwordLabel.textContent = label;
      password.placeholder = placeholder;
      passwordPanel.hidden = false;
    }

    function showOAuthPanel(copy, buttonText) {
      oauthCopy.textContent = copy;
      oauthBtn.textContent = buttonText;
      oauthPanel.hidden = false;
    }

    function renderStep2(email, answer) {
      var record = buildLocalFallbackDiscovery(email);
      var fallbackId = record.provider_id;
      if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
        Object.keys(answer).forEach(function (cle) {
          if (cle !== '__proto__') record[cle] = answer[cle];
        });
      }
      var domain = email.slice(email.indexOf('@') + 1);
      var providerId = hasOwnKey(PROVIDERS, record.provider_id) ? record.provider_id : fallbackId;
      var preset = PROVIDERS[providerId];
      var detected = record.detected === true && record.detection_source !== 'heuristic';
      var googleReady = record.google_oauth_ready === true || (record.oauth_ready === true && providerId === 'gmail');
      var microsoftReady =
        record.microsoft_oauth_ready === true || (record.oauth_ready === true && providerId === 'outlook');
      var displayName = typeof record.display_name === 'string' ? record.display_name : '';

      ctrl.currentEmail = email;
      ctrl.currentProviderId = providerId;
      ctrl.currentOAuthProvider = preset.oauth_provider || null;

      fields.imap_host.value = nonEmptyText(record.imap_host) ? record.imap_host : preset.imap_host || 'mail.' + domain;
      fields.imap_port.value = String(validPort(record.imap_port) || validPort(preset.imap_port) || 993);
      fields.imap_security.value = nonEmptyText(record.imap_security) ? record.imap_security : preset.imap_security || TLS;
      fields.smtp_host.value = nonEmptyText(record.smtp_host) ? record.smtp_host : preset.smtp_host || 'mail.' + domain;
      fields.smtp_port.value = String(validPort(record.smtp_port) || validPort(preset.smtp_port) || 465);
      fields.smtp_security.value = nonEmptyText(record.smtp_security) ? record.smtp_security : preset.smtp_security || TLS;
      fields.color.value = preset.badge_color || DEFAULT_BADGE_COLOR;

      detectedEmail.textContent = email;
      clearStep2Messages();
      maskPassword();
      [oauthPanel, microsoftPanel, gmailNotice, heuristicNotice, passwordPanel, passwordNote].forEach(function (e) {
        e.hidden = true;
      });
      passwordNote.textContent = '';
      advanced.open = false;

      var dotClass;
      var line;
      if (providerId === 'gmail' && googleReady) {
        dotClass = 'dot-green';
        line = displayName === 'Google Workspace' ? 'Google Workspace détecté' : 'Gmail détecté';
        showOAuthPanel(TEXT_GOOGLE_COPY, 'Se connecter avec Google');
      } else if (providerId === 'outlook' && microsoftReady) {
        dotClass = 'dot-green';
        line = displayName === 'Microsoft 365' ? 'Microsoft 365 détecté' : 'Outlook détecté';
        showOAuthPanel(TEXT_MICROSOFT_COPY, 'Se connecter avec Microsoft');
      } else if (providerId === 'outlook') {
        dotClass = 'dot-amber';
        line = displayName === 'Microsoft 365' ? 'Microsoft 365 détecté' : 'Compte Microsoft détecté';
        microsoftPanel.hidden = false;
      } else if (providerId === 'gmail') {
        dotClass = 'dot-blue';
        line = 'Connexion Gmail';
        gmailNotice.hidden = false;
        showPasswordPanel("Votre mot de passe d'application", 'Code à 16 caractères');
      } else if (!detected) {
        dotClass = 'dot-amber';
        line = 'Serveur à confirmer';
        heuristicCopy.textContent =
          "Aucun réglage automatique n'a été trouvé pour " + domain + '. Vérifiez les serveurs pré-remplis ci-dessous.';
        heuristicNotice.hidden = false;
        showPasswordPanel(TEXT_PASSWORD_LABEL, TEXT_PASSWORD_PLACEHOLDER);
        advanced.open = true;
      } else {
        dotClass = 'dot-green';
        if (providerId === 'autoconfig' || providerId === 'srv') line = TEXT_DETECTED_AUTO;
        else if (record.detection_source === 'mx' && displayName !== '') line = displayName + ' détecté';
        else line = preset.detected_label || TEXT_DETECTED_AUTO;
        showPasswordPanel(TEXT_PASSWORD_LABEL, TEXT_PASSWORD_PLACEHOLDER);
        if (preset.password_note) {
          passwordNote.textContent = preset.password_note;
          passwordNote.hidden = false;
        }
      }
      dot.className = 'dot ' + dotClass;
      title.textContent = line;

      step1.hidden = true;
      step2.hidden = false;
      if (!passwordPanel.hidden) password.focus();
      else if (!oauthPanel.hidden) oauthBtn.focus();
      else microsoftOther.focus();
    }

    // The 13 keys of the account request, in the order the commands take them.
    function buildAccountRequest() {
      var email = ctrl.currentEmail || emailField.value.trim().toLowerCase();
      var local = email.split('@')[0];
      var name = fields.display_name.value.trim();
      var user = fields.username.value.trim();
      return {
        email: email,
        display_name: name !== '' ? name : local !== '' ? local : email,
        provider_id: ctrl.currentProviderId,
        auth_mode: 'password',
        username: user !== '' ? user : email,
        password: password.value,
        imap_host: fields.imap_host.value.trim(),
        imap_port: portFromField(fields.imap_port, 993),
        imap_security: fields.imap_security.value || TLS,
        smtp_host: fields.smtp_host.value.trim(),
        smtp_port: portFromField(fields.smtp_port, 465),
        smtp_security: fields.smtp_security.value || TLS,
        badge_color: fields.color.value || DEFAULT_BADGE_COLOR,
      };
    }

    function applyResolved(request, result) {
      [['resolved_imap_port', 'imap_port'], ['resolved_smtp_port', 'smtp_port']].forEach(function (p) {
        var v = result[p[0]];
        if (typeof v === 'number' || nonEmptyText(v)) request[p[1]] = Number(v);
      });
      [['resolved_imap_security', 'imap_security'], ['resolved_smtp_security', 'smtp_security']].forEach(function (p) {
        if (nonEmptyText(result[p[0]])) request[p[1]] = result[p[0]];
      });
    }

    function showFailure(text) {
      showBoxText(errorBox, text);
      var preset = PROVIDERS[ctrl.currentProviderId];
      if (preset && preset.app_password_help) {
        helpText.textContent = preset.app_password_help;
        helpBtn.hidden = !preset.help_link_label;
        if (preset.help_link_label) helpBtn.textContent = preset.help_link_label;
        helpBox.hidden = false;
      }
    }

    step1.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (continueBtn.disabled) return;
      showBoxText(emailError, '');
      var email = emailField.value.trim().toLowerCase();
      if (!isValidEmailAddress(email)) {
        showBoxText(emailError, 'Veuillez saisir une adresse e-mail valide, par exemple ' + EXAMPLE_ADDRESS + '.');
        emailField.focus();
        return;
      }
      continueBtn.disabled = true;
      continueBtn.textContent = 'Détection en cours...';
      function done(answer) {
        continueBtn.disabled = false;
        continueBtn.textContent = 'Continuer';
        renderStep2(email, answer);
      }
      // A failed discovery is never shown: the local guess stands in.
      ipcInvoke('mail_autodiscover', { email: email }).then(done, function () {
        done(null);
      });
    });

    step2.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (passwordPanel.hidden || submitBtn.disabled) return;
      showBoxText(errorBox, '');
      helpBox.hidden = true;
      if (password.value === '') {
        showBoxText(errorBox, 'Veuillez saisir le mot de passe de votre boîte mail.');
        password.focus();
        return;
      }
      var request = buildAccountRequest();
      if (request.imap_host === '' || request.smtp_host === '') {
        advanced.open = true;
        showBoxText(errorBox, 'Indiquez les serveurs entrant et sortant dans les réglages avancés.');
        return;
      }
      submitBtn.disabled = true;
      showBoxText(statusLine, 'Connexion sécurisée en cours...');
      var failedTest = {};
      ipcInvoke('mail_test_connection', request)
        .then(function (result) {
          if (!result || result.ok !== true) {
            failedTest.text = (result && nonEmptyText(result.message_fr) && result.message_fr) ||
              'Impossible de se connecter à votre boîte mail.';
            failedTest.authFailed = !!(result && result.auth_failed);
            throw failedTest;
          }
          applyResolved(request, result);
          showBoxText(statusLine, 'Boîte vérifiée. Enregistrement en cours...');
          return ipcInvoke('mail_add_account', request);
        })
        .then(
          function (account) {
            // The password lives only in the field until the account is stored.
            password.value = '';
            request.password = '';
            submitBtn.disabled = false;
            showBoxText(statusLine, '');
            options.onConnected(account);
          },
          function (err) {
            request.password = '';
            submitBtn.disabled = false;
            showBoxText(statusLine, '');
            showFailure(err === failedTest ? failedTest.text : extractErrorText(err));
          }
        );
    });

    oauthBtn.addEventListener('click', function () {
      showBoxText(oauthError, '');
      var provider = ctrl.currentOAuthProvider || (ctrl.currentProviderId === 'outlook' ? 'microsoft' : 'google');
      oauthBtn.disabled = true;
      ipcInvoke('mail_start_oauth2_flow', { provider: provider, email_hint: ctrl.currentEmail }).then(
        function (result) {
          oauthBtn.disabled = false;
          if (result && result.account && typeof result.account === 'object') {
            options.onConnected(result.account);
            return;
          }
          oauthCopy.textContent = (result && nonEmptyText(result.message_fr) && result.message_fr) ||
            'Validez la connexion dans votre navigateur habituel : Pellmora Mail basculera automatiquement.';
        },
        function (err) {
          oauthBtn.disabled = false;
          showBoxText(oauthError, extractErrorText(err));
        }
      );
    });

    el('btn-gmail-help').addEventListener('click', function () {
      openProviderHelp('gmail');
    });
    helpBtn.addEventListener('click', function () {
      openProviderHelp(ctrl.currentProviderId);
    });
    togglePwd.addEventListener('click', function () {
      var plain = password.type === 'password';
      password.type = plain ? 'text' : 'password';
      togglePwd.textContent = plain ? 'Masquer' : 'Afficher';
      togglePwd.setAttribute('aria-pressed', plain ? 'true' : 'false');
    });
    el('btn-change-email').addEventListener('click', function () {
      goToStep1(true);
    });
    microsoftOther.addEventListener('click', function () {
      goToStep1(true);
    });

    goToStep1(false);

    return {
      reset: function () {
        step1.reset();
        step2.reset();
        ctrl.currentEmail = '';
        ctrl.currentProviderId = 'imap';
        ctrl.currentOAuthProvider = null;
        goToStep1(false);
      },
    };
  }

  function finishAccountSetup(prefixText, account) {
    state.demoMode = false;
    showToast(prefixText + (account && typeof account.email === 'string' ? account.email : ''));
    return loadWorkspaceData();
  }

  function completeOnboarding(account) {
    return finishAccountSetup('Boîte mail connectée : ', account);
  }

  function completeAddAccount(account) {
    toggleModal('account-backdrop', false);
    return finishAccountSetup('Compte ajouté : ', account);
  }

  function openAddAccountModal() {
    if (addAccountFormCtrl) addAccountFormCtrl.reset();
    toggleModal('account-backdrop', true);
    var champ = $('acc-email');
    if (champ) champ.focus();
  }

  function bindAccountModal() {
    ['btn-account-close', 'btn-account-cancel'].forEach(function (id) {
      var b = $(id);
      if (b) {
        b.addEventListener('click', function () {
          toggleModal('account-backdrop', false);
        });
      }
    });
    var ajouter = $('btn-add-account');
    if (ajouter) ajouter.addEventListener('click', openAddAccountModal);
  }

  // ==========================================================================
  // Live events, keyboard shortcuts, top bar and demo mode
  // ==========================================================================

  // region pure: evenements
  // The demo store's accounts carry fixed ids with this prefix; real accounts
  // get random UUIDs. A page can thus tell from the account list alone that
  // the back end is in demo mode, also when it did not enter it itself.
  var DEMO_ACCOUNT_PREFIX = 'demo-acc-';

  function isDemoAccountList(accounts) {
    if (!Array.isArray(accounts) || accounts.length === 0) return false;
    return accounts.every(function (a) {
      return !!a && typeof a.id === 'string' && a.id.indexOf(DEMO_ACCOUNT_PREFIX) === 0;
    });
  }

  // The toast of "mail:new-messages": a missing, zero or non-numeric count
  // counts as one message.
  function newMessagesText(count) {
    var n = typeof count === 'number' && isFinite(count) && count > 0 ? count : 1;
    return n === 1 ? '1 nouveau message reçu.' : n + ' nouveaux messages reçus.';
  }

  // The page-wide synchronisation state an event gives: [banner state, status
  // text, whether the event's last synchronisation time is taken].
  function syncStateFromEvent(status, errorText) {
    if (status === 'syncing') return ['syncing', 'Synchronisation en cours...', false];
    if (status === 'offline') return ['offline', 'Mode hors-ligne', false];
    if (status === 'error' || status === 'reauth_required') {
      var texte = typeof errorText === 'string' && errorText !== '' ? errorText : 'Reconnexion requise';
      return ['error', texte, false];
    }
    return ['ok', 'Connecté en continu', true];
  }
  // endregion pure: evenements

  function hasAccounts() {
    return state.accounts.length > 0;
  }

  function eventText(v) {
    return typeof v === 'string' ? v : '';
  }

  // Every listing of the accounts goes through here: the demo flag follows the
  // list, and a workspace on screen shows or hides its demo banner to match.
  function setAccounts(list) {
    state.accounts = liste(list);
    state.demoMode = isDemoAccountList(state.accounts);
    var mode = document.body.getAttribute('data-mode');
    if (mode === 'workspace' || mode === 'demo') switchAppMode(true);
  }

  function afterSettled(promise, next) {
    return Promise.resolve(promise).then(next, next);
  }

  function onNewMessages(p) {
    showToast(newMessagesText(p.count));
    if (!hasAccounts()) return;
    afterSettled(refreshFoldersAndCounts(), function () {
      return loadCurrentList(true);
    });
  }

  function onSyncState(p) {
    if (p.account_id && p.status) {
      state.accounts.forEach(function (a) {
        if (a && a.id === p.account_id) a.sync_status = p.status;
      });
    }
    var r = syncStateFromEvent(p.status, p.error_fr);
    state.syncBannerState = r[0];
    state.syncStatusText = r[1];
    if (r[2] && p.last_sync_at !== undefined && p.last_sync_at !== null && p.last_sync_at !== 0) {
      state.lastSyncAt = p.last_sync_at;
    }
    renderSyncFooter();
  }

  function onTraySyncRequest() {
    if (hasAccounts()) triggerSyncNow();
  }

  function onFolderCounts() {
    if (hasAccounts()) refreshFoldersAndCounts();
  }

  function onOutboxUpdated() {
    if (!hasAccounts()) return;
    afterSettled(refreshFoldersAndCounts(), function () {
      if (state.view === 'outbox') return loadCurrentList(true);
    });
  }

  function onOAuthResult(p) {
    if (p.ok !== true) {
      var raison = eventText(p.error_fr);
      showToast('Connexion OAuth2 interrompue : ' + (raison !== '' ? raison : 'erreur inconnue.'));
      return;
    }
    var dialogue = $('account-backdrop');
    if (dialogue && !dialogue.hidden) toggleModal('account-backdrop', false);
    showToast('Compte OAuth2 connecté : ' + eventText(p.email));
    state.demoMode = false;
    ipcInvoke('mail_list_accounts', {}).then(
      function (comptes) {
        setAccounts(comptes);
        if (hasAccounts()) return loadWorkspaceData();
      },
      function () {}
    );
  }

  function onMailtoOpen(p) {
    if (!hasAccounts()) {
      showToast('Connectez un compte pour répondre au lien mailto.');
      return;
    }
    openComposer({
      title: 'Nouveau message',
      to: eventText(p.to),
      cc: eventText(p.cc),
      bcc: eventText(p.bcc),
      subject: eventText(p.subject),
      bodyText: eventText(p.body),
    });
  }

  // Eight subscriptions, none awaited, kept for the page's whole life.
  function subscribeRealtimeEvents() {
    var reactions = [
      ['mail:new-messages', onNewMessages],
      ['mail:sync-status', onSyncState],
      ['mail:sync-state', onSyncState],
      ['mail:tray-sync-request', onTraySyncRequest],
      ['mail:folder-counts', onFolderCounts],
      ['mail:outbox-updated', onOutboxUpdated],
      ['mail:oauth-result', onOAuthResult],
      ['mail:mailto-open', onMailtoOpen],
    ];
    reactions.forEach(function (r) {
      ipcListen(r[0], function (ev) {
        var p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
        r[1](p);
      }).then(
        function () {},
        function () {}
      );
    });
  }

  // Opens the row `delta` places after or before the selected one, held
  // between the first and the last row.
  function moveSelection(delta) {
    var lignes = state.messages;
    if (lignes.length === 0) return;
    var position = 0;
    for (var k = 0; k < lignes.length; k++) {
      if (lignes[k] && lignes[k].id === state.selectedId) {
        position = k;
        break;
      }
    }
    var cible = Math.max(0, Math.min(lignes.length - 1, position + delta));
    selectMessage(lignes[cible].id, { markRead: false, mobileSwitch: false });
  }

  function enterDemoMode() {
    var bouton = $('btn-enter-demo');
    if (bouton) bouton.disabled = true;
    return ipcInvoke('mail_enter_demo_mode', {}).then(
      function () {
        if (bouton) bouton.disabled = false;
        state.demoMode = true;
        state.view = 'unified';
        state.activeAccountId = null;
        state.activeFolderId = null;
        return loadWorkspaceData();
      },
      function (err) {
        if (bouton) bouton.disabled = false;
        showToast('Impossible de lancer le mode démonstration : ' + extractErrorText(err));
      }
    );
  }

  function exitDemoMode() {
    function echec(err) {
      showToast('Erreur sortie mode démonstration : ' + extractErrorText(err));
    }
    return ipcInvoke('mail_exit_demo_mode', { purge_demo: true }).then(function () {
      state.demoMode = false;
      state.accounts = [];
      state.folders = [];
      state.messages = [];
      state.outbox = [];
      state.selectedId = null;
      state.selectedDetail = null;
      // The demo ids are gone with the demo store: the next workspace starts
      // on the unified view.
      state.view = 'unified';
      state.activeAccountId = null;
      state.activeFolderId = null;
      state.checkedIds = Object.create(null);
      return ipcInvoke('mail_list_accounts', {}).then(function (comptes) {
        setAccounts(comptes);
        if (hasAccounts()) return loadWorkspaceData();
        if (onboardFormCtrl) onboardFormCtrl.reset();
        switchAppMode(false);
      }, echec);
    }, echec);
  }

  function toggleSidebar() {
    state.sidebarCollapsed = !state.sidebarCollapsed;
    document.body.classList.toggle('sidebar-collapsed', state.sidebarCollapsed);
    var b = $('btn-toggle-sidebar');
    if (b) b.setAttribute('aria-expanded', state.sidebarCollapsed ? 'false' : 'true');
  }

  function bindTopBarAndDemo() {
    var controles = [
      ['btn-enter-demo', enterDemoMode],
      ['btn-exit-demo', exitDemoMode],
      ['btn-toggle-sidebar', toggleSidebar],
      ['btn-palette', function () {
        var palette = window.PellmoraPalette;
        if (palette && typeof palette.open === 'function') palette.open();
      }],
      ['btn-shortcuts', function () {
        toggleModal('shortcuts-backdrop', true);
      }],
      ['btn-shortcuts-close', function () {
        toggleModal('shortcuts-backdrop', false);
      }],
      ['btn-mobile-back', function () {
        setMobilePane('list');
      }],
    ];
    controles.forEach(function (c) {
      var e = $(c[0]);
      if (e) {
        e.addEventListener('click', function () {
          c[1]();
        });
      }
    });
  }

  // Dialogs that Escape closes, the first shown one first.
  var ESCAPE_ORDER = [
    'shortcuts-backdrop',
    'folder-backdrop',
    'settings-backdrop',
    'rules-sigs-backdrop',
    'contacts-backdrop',
    'account-backdrop',
  ];

  function shown(id) {
    var e = $(id);
    return !!e && !e.hidden;
  }

  // A field that types the key: an input, text area, select or editable
  // element that is not inside a hidden element (a field that kept the focus
  // inside a closed dialog does not count).
  function typingTarget(el) {
    if (!el || el.nodeType !== 1) return false;
    var tag = el.tagName;
    var champ = tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
    return champ && el.closest('[hidden]') === null;
  }

  function handleEscape(ev) {
    if (ev.defaultPrevented) return;
    if (shown('link-inline-bar')) {
      ev.preventDefault();
      hideLinkBar();
      return;
    }
    for (var k = 0; k < ESCAPE_ORDER.length; k++) {
      if (shown(ESCAPE_ORDER[k])) {
        ev.preventDefault();
        toggleModal(ESCAPE_ORDER[k], false);
        return;
      }
    }
    if (shown('composer-backdrop')) {
      ev.preventDefault();
      closeComposer();
    }
  }

  // Single keys of the list and the reader; e, s, u and t act only on an
  // open message that is not an outbox row.
  function singleKeyAction(key) {
    var m = openMessage();
    switch (key) {
      case 'j':
        return function () {
          moveSelection(1);
        };
      case 'k':
        return function () {
          moveSelection(-1);
        };
      case 'c':
        return function () {
          openComposer(null);
        };
      case 'r':
        return function () {
          replyAction('reply');
        };
      case 'a':
        return function () {
          replyAction('reply-all');
        };
      case 'f':
        return function () {
          replyAction('forward');
        };
      case 'e':
        return function () {
          if (m) archiveMessages([m.id]);
        };
      case 's':
        return function () {
          if (m) toggleStarMessages([m.id], !m.is_starred);
        };
      case 'u':
        return function () {
          if (m) markReadMessages([m.id], !!m.is_unread);
        };
      case 't':
        return function () {
          if (m) sendMessageToKesto(m.id, null);
        };
      case '/':
        return function () {
          var champ = $('search-input');
          if (champ) {
            champ.focus();
            champ.select();
          }
        };
      default:
        return null;
    }
  }

  // The page's one key handler; the first rule that matches applies.
  function handleGlobalKeydown(ev) {
    var key = typeof ev.key === 'string' ? ev.key : '';
    var commande = ev.ctrlKey || ev.metaKey;
    if (commande && key === 'Enter' && shown('composer-backdrop')) {
      ev.preventDefault();
      sendComposerMessage();
      return;
    }
    if (commande && ev.shiftKey && (key === 'r' || key === 'R')) {
      if (hasAccounts() && !isOverlayOpen()) {
        ev.preventDefault();
        triggerSyncNow();
      }
      return;
    }
    if (commande || ev.altKey) return;
    if (key === 'Escape') {
      handleEscape(ev);
      return;
    }
    if (!hasAccounts()) return;
    if (typingTarget(ev.target)) return;
    if (key === '?') {
      ev.preventDefault();
      toggleModal('shortcuts-backdrop');
      return;
    }
    if (isOverlayOpen()) return;
    var action = singleKeyAction(key.toLowerCase());
    if (!action) return;
    ev.preventDefault();
    action();
  }

  function bindKeyboard() {
    document.addEventListener('keydown', handleGlobalKeydown);
    document.addEventListener('keydown', keepFocusInDialog);
  }

  // ==========================================================================
  // Contacts, rules and signatures; settings and the Kesto bridge
  // ==========================================================================

  // region pure: fiches
  function textOf(v) {
    return typeof v === 'string' ? v : '';
  }

  // A contact's list entry: its name (else its address) with the VIP mark,
  // then the address and the company.
  function contactTitle(c) {
    var nom = textOf(c.display_name);
    return (nom !== '' ? nom : textOf(c.email)) + (c.is_vip === true ? ' (VIP)' : '');
  }

  function contactSubline(c) {
    var societe = textOf(c.company);
    return textOf(c.email) + (societe !== '' ? ' | ' + societe : '');
  }

  // The To field of a message to the contact: "Name <address>", or the bare
  // address for a nameless contact.
  function contactRecipient(c) {
    var nom = textOf(c.display_name);
    return nom !== '' ? nom + ' <' + textOf(c.email) + '>' : textOf(c.email);
  }

  // The rule's first condition and first action on one line.
  function ruleSummary(rule) {
    var c = Array.isArray(rule.conditions) && rule.conditions[0] ? rule.conditions[0] : {};
    var a = Array.isArray(rule.actions) && rule.actions[0] ? rule.actions[0] : {};
    return textOf(c.field) + ' ' + textOf(c.op) + ' "' + textOf(c.value) + '" -> ' + textOf(a.type);
  }

  function ruleTitle(rule) {
    return textOf(rule.name) + (rule.is_enabled === false ? ' (Désactivée)' : '');
  }

  function signatureSubline(s) {
    var marques = [];
    if (s.is_default_new === true) marques.push('Défaut nouveau');
    if (s.is_default_reply === true) marques.push('Défaut réponse');
    return marques.length > 0 ? marques.join(', ') : 'Signature manuelle';
  }

  // One paragraph of the escaped text, each line feed a line break.
  function signatureHtml(text, escape) {
    return '<p>' + escape(text).replace(/\n/g, '<br>') + '</p>';
  }

  // The four preferences of the settings patch, in the order they are sent.
  function settingsPatch(undo, days, kestoMode, remotePolicy) {
    var jours = Number(days);
    return {
      undo_send_secs: Number(undo),
      sync_window_days: isFinite(jours) && jours !== 0 ? jours : 90,
      kesto_mode: kestoMode,
      remote_images_policy: remotePolicy,
    };
  }
  // endregion pure: fiches

  var contactsRequestSeq = 0;

  function on(id, type, handler) {
    var e = $(id);
    if (e) e.addEventListener(type, handler);
    return e;
  }

  function setField(id, value) {
    var e = $(id);
    if (e) e.value = value;
  }

  function setChecked(id, checked) {
    var e = $(id);
    if (e) e.checked = checked;
  }

  function isChecked(id) {
    var e = $(id);
    return !!(e && e.checked);
  }

  // Runs one command from a button, which stays disabled until the answer; a
  // button already waiting for its answer starts nothing.
  function runFromButton(button, start) {
    if (button && button.disabled) return Promise.resolve();
    if (button) button.disabled = true;
    function release() {
      if (button) button.disabled = false;
    }
    return start().then(
      function (v) {
        release();
        return v;
      },
      function (err) {
        release();
        throw err;
      }
    );
  }

  // One record command of a dialog's form, sent from its button: on success
  // the toast, the form back to new and the lists reloaded; on failure the
  // prefix and the error text, the form left as it is.
  function formCommand(buttonId, cmd, args, okText, failPrefix, reset, reload) {
    return runFromButton($(buttonId), function () {
      return ipcInvoke(cmd, args);
    }).then(
      function () {
        showToast(okText);
        reset();
        return reload();
      },
      function (err) {
        showToast(failPrefix + extractErrorText(err));
      }
    );
  }

  // The delete button of a form: nothing while the form holds a new record.
  function deleteFromForm(idField, buttonId, cmd, key, okText, reset, reload) {
    var id = fieldValue(idField);
    if (id === '') return Promise.resolve();
    var args = {};
    args[key] = id;
    return formCommand(buttonId, cmd, args, okText, 'Erreur suppression : ', reset, reload);
  }

  // One list entry: a button with a title line and a second line.
  function entityItem(title, sub, onActivate) {
    var li = document.createElement('li');
    li.className = 'entity-item';
    var b = document.createElement(onActivate ? 'button' : 'div');
    b.className = 'entity-item-btn';
    var t = document.createElement('span');
    t.className = 'entity-item-title';
    t.textContent = title;
    var s = document.createElement('span');
    s.className = 'entity-item-sub';
    s.textContent = sub;
    b.appendChild(t);
    b.appendChild(s);
    if (onActivate) {
      b.type = 'button';
      b.addEventListener('click', onActivate);
    }
    li.appendChild(b);
    return li;
  }

  function entityActions(li, label, className, onClick) {
    var zone = document.createElement('div');
    zone.className = 'entity-item-actions';
    var b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.textContent = label;
    b.addEventListener('click', function () {
      onClick(b);
    });
    zone.appendChild(b);
    li.appendChild(zone);
    return b;
  }

  function fillEntityList(id, entries, emptyText) {
    var ul = $(id);
    if (!ul) return;
    ul.textContent = '';
    if (entries.length === 0) {
      var vide = document.createElement('li');
      vide.className = 'empty-state';
      vide.textContent = emptyText;
      ul.appendChild(vide);
      return;
    }
    entries.forEach(function (li) {
      ul.appendChild(li);
    });
  }

  // Rebuilds a select from [value, text] pairs; it keeps its value when that
  // option is still offered, so a form being edited is not changed under it.
  function rebuildSelect(id, options) {
    var sel = $(id);
    if (!sel) return;
    var avant = sel.value;
    sel.textContent = '';
    var garde = false;
    options.forEach(function (o) {
      var opt = document.createElement('option');
      opt.value = o[0];
      opt.textContent = o[1];
      sel.appendChild(opt);
      if (o[0] === avant) garde = true;
    });
    if (garde) sel.value = avant;
    else sel.selectedIndex = options.length > 0 ? 0 : -1;
  }

  // --- Contacts ---------------------------------------------------------------

  function currentContactFilter() {
    return fieldValue('contacts-search').trim();
  }

  // Filter answers are numbered: only the newest request's answer is drawn,
  // so a slower answer to an older filter cannot replace a newer one.
  function loadContactsModal(filter) {
    contactsRequestSeq += 1;
    var numero = contactsRequestSeq;
    var texte = typeof filter === 'string' ? filter.trim() : '';
    return ipcInvoke('mail_list_contacts', { filter: texte !== '' ? texte : null }).then(
      function (v) {
        if (numero !== contactsRequestSeq) return;
        state.contacts = liste(v);
        renderContactsList();
      },
      function (err) {
        if (numero !== contactsRequestSeq) return;
        showToast('Contacts : ' + extractErrorText(err));
      }
    );
  }

  function renderContactsList() {
    var entrees = state.contacts
      .filter(function (c) {
        return c && typeof c === 'object';
      })
      .map(function (c) {
        var li = entityItem(contactTitle(c), contactSubline(c), function () {
          fillContactForm(c);
        });
        entityActions(li, 'Écrire', 'btn-inline', function () {
          writeToContact(c);
        });
        return li;
      });
    fillEntityList('contacts-list', entrees, 'Aucun contact enregistré.');
  }

  function fillContactForm(c) {
    setText('contact-form-heading', 'Modifier le contact');
    setField('contact-id', textOf(c.id));
    setField('contact-name', textOf(c.display_name));
    setField('contact-email', textOf(c.email));
    setField('contact-company', textOf(c.company));
    setField('contact-phone', textOf(c.phone));
    setField('contact-notes', textOf(c.notes));
    setChecked('contact-vip', c.is_vip === true);
    setChecked('contact-allow-images', c.allow_remote_images === true);
    setHidden('btn-contact-delete', false);
  }

  // A form back to a new record: its heading, its fields' first values, no
  // id (a hidden field keeps a value set by script through a reset) and no
  // delete button.
  function resetEntityForm(headingId, heading, formId, idFieldId, deleteId) {
    setText(headingId, heading);
    var form = $(formId);
    if (form) form.reset();
    setField(idFieldId, '');
    setHidden(deleteId, true);
  }

  function resetContactForm() {
    resetEntityForm('contact-form-heading', 'Nouveau contact', 'contact-form', 'contact-id', 'btn-contact-delete');
  }

  function writeToContact(c) {
    toggleModal('contacts-backdrop', false);
    openComposer({ mode: 'new', to: contactRecipient(c) });
  }

  function saveContact() {
    var id = fieldValue('contact-id');
    var contact = {
      id: id !== '' ? id : null,
      display_name: fieldValue('contact-name').trim(),
      email: fieldValue('contact-email').trim().toLowerCase(),
      company: fieldValue('contact-company').trim(),
      phone: fieldValue('contact-phone').trim(),
      notes: fieldValue('contact-notes').trim(),
      is_vip: isChecked('contact-vip'),
      allow_remote_images: isChecked('contact-allow-images'),
    };
    if (contact.email === '' || contact.email.indexOf('@') < 0) {
      showToast('Saisissez une adresse e-mail valide pour ce contact.');
      return Promise.resolve();
    }
    return formCommand('btn-contact-save', 'mail_save_contact', contact, 'Contact enregistré.', 'Erreur contact : ',
      resetContactForm, reloadContacts);
  }

  function reloadContacts() {
    return loadContactsModal(currentContactFilter());
  }

  function deleteContact() {
    return deleteFromForm('contact-id', 'btn-contact-delete', 'mail_delete_contact', 'contact_id', 'Contact supprimé.',
      resetContactForm, reloadContacts);
  }

  // --- Rules and signatures -----------------------------------------------------

  function populateAccountAndFolderSelectsInRules() {
    var comptes = [['', 'Tous les comptes']].concat(
      state.accounts.map(function (a) {
        return [textOf(a.id), textOf(a.email)];
      })
    );
    rebuildSelect('rule-account', comptes);
    rebuildSelect('sig-account', comptes);
    rebuildSelect(
      'rule-action-folder',
      state.folders
        .filter(function (f) {
          return f && typeof f === 'object';
        })
        .map(function (f) {
          var nom = textOf(f.display_name) !== '' ? f.display_name : textOf(f.remote_name);
          return [textOf(f.id), nom + ' (' + textOf(findAccount(f.account_id).email) + ')'];
        })
    );
  }

  function loadRulesAndSignatures() {
    populateAccountAndFolderSelectsInRules();
    var regles = ipcInvoke('mail_list_rules', {}).then(liste, function () {
      return [];
    });
    var signatures = ipcInvoke('mail_list_signatures', {}).then(liste, function () {
      return [];
    });
    return Promise.all([regles, signatures]).then(function (r) {
      state.rules = r[0];
      state.signatures = r[1];
      renderRulesList();
      renderSignaturesList();
    });
  }

  function renderRulesList() {
    var entrees = state.rules
      .filter(function (r) {
        return r && typeof r === 'object';
      })
      .map(function (r) {
        return entityItem(ruleTitle(r), ruleSummary(r), function () {
          fillRuleForm(r);
        });
      });
    fillEntityList('rules-list', entrees, 'Aucune règle automatique configurée.');
  }

  function showRuleFolderFor(type) {
    setHidden('rule-action-folder-wrap', type !== 'move_folder');
  }

  function fillRuleForm(rule) {
    var c = Array.isArray(rule.conditions) && rule.conditions[0] ? rule.conditions[0] : {};
    var a = Array.isArray(rule.actions) && rule.actions[0] ? rule.actions[0] : {};
    setText('rule-form-heading', 'Modifier la règle');
    setField('rule-id', textOf(rule.id));
    setField('rule-name', textOf(rule.name));
    setField('rule-account', textOf(rule.account_id));
    setField('rule-match-mode', textOf(rule.match_mode) || 'all');
    setField('rule-cond-field', textOf(c.field) || 'from_email');
    setField('rule-cond-op', textOf(c.op) || 'contains');
    setField('rule-cond-value', textOf(c.value));
    var type = textOf(a.type) || 'move_folder';
    setField('rule-action-type', type);
    if (textOf(a.folder_id) !== '') setField('rule-action-folder', a.folder_id);
    showRuleFolderFor(type);
    setChecked('rule-enabled', rule.is_enabled !== false);
    setChecked('rule-stop', rule.stop_processing !== false);
    setHidden('btn-rule-delete', false);
  }

  function resetRuleForm() {
    resetEntityForm('rule-form-heading', 'Nouvelle règle', 'rule-form', 'rule-id', 'btn-rule-delete');
    showRuleFolderFor('move_folder');
  }

  function saveRule() {
    var id = fieldValue('rule-id');
    var nom = fieldValue('rule-name').trim();
    var valeur = fieldValue('rule-cond-value').trim();
    if (nom === '' || valeur === '') {
      showToast('Indiquez un nom et une valeur de condition.');
      return Promise.resolve();
    }
    var compte = fieldValue('rule-account');
    var type = fieldValue('rule-action-type');
    var action = { type: type };
    if (type === 'move_folder') action.folder_id = fieldValue('rule-action-folder');
    var regle = {
      id: id !== '' ? id : null,
      account_id: compte !== '' ? compte : null,
      name: nom,
      priority: 100,
      is_enabled: isChecked('rule-enabled'),
      match_mode: fieldValue('rule-match-mode'),
      conditions: [{ field: fieldValue('rule-cond-field'), op: fieldValue('rule-cond-op'), value: valeur }],
      actions: [action],
      stop_processing: isChecked('rule-stop'),
    };
    return formCommand('btn-rule-save', 'mail_save_rule', regle, 'Règle enregistrée.', 'Erreur règle : ', resetRuleForm,
      loadRulesAndSignatures);
  }

  function deleteRule() {
    return deleteFromForm('rule-id', 'btn-rule-delete', 'mail_delete_rule', 'rule_id', 'Règle supprimée.', resetRuleForm,
      loadRulesAndSignatures);
  }

  function renderSignaturesList() {
    var entrees = state.signatures
      .filter(function (s) {
        return s && typeof s === 'object';
      })
      .map(function (s) {
        return entityItem(textOf(s.name), signatureSubline(s), function () {
          fillSignatureForm(s);
        });
      });
    fillEntityList('signatures-list', entrees, 'Aucune signature enregistrée.');
  }

  function fillSignatureForm(s) {
    setText('sig-form-heading', 'Modifier la signature');
    setField('sig-id', textOf(s.id));
    setField('sig-name', textOf(s.name));
    setField('sig-account', textOf(s.account_id));
    setField('sig-body', textOf(s.body_text));
    setChecked('sig-default-new', s.is_default_new === true);
    setChecked('sig-default-reply', s.is_default_reply === true);
    setHidden('btn-sig-delete', false);
  }

  function resetSignatureForm() {
    resetEntityForm('sig-form-heading', 'Nouvelle signature', 'signature-form', 'sig-id', 'btn-sig-delete');
  }

  function saveSignature() {
    var id = fieldValue('sig-id');
    var nom = fieldValue('sig-name').trim();
    var texte = fieldValue('sig-body').trim();
    if (nom === '' || texte === '') {
      showToast('Indiquez un nom et un texte pour la signature.');
      return Promise.resolve();
    }
    var compte = fieldValue('sig-account');
    var signature = {
      id: id !== '' ? id : null,
      account_id: compte !== '' ? compte : null,
      name: nom,
      body_text: texte,
      body_html: signatureHtml(texte, escapeHtml),
      is_default_new: isChecked('sig-default-new'),
      is_default_reply: isChecked('sig-default-reply'),
    };
    return formCommand('btn-sig-save', 'mail_save_signature', signature, 'Signature enregistrée.', 'Erreur signature : ',
      resetSignatureForm, loadRulesAndSignatures);
  }

  function deleteSignature() {
    return deleteFromForm('sig-id', 'btn-sig-delete', 'mail_delete_signature', 'signature_id', 'Signature supprimée.',
      resetSignatureForm, loadRulesAndSignatures);
  }

  // Left and right arrows (Home and End) move between the two tabs, as in
  // any tab bar; Tab reaches the selected one.
  function onRulesSigsTabKey(ev) {
    var vers = null;
    if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') {
      vers = ev.target && ev.target.id === 'tab-rules' ? 'signatures' : 'rules';
    } else if (ev.key === 'Home') {
      vers = 'rules';
    } else if (ev.key === 'End') {
      vers = 'signatures';
    }
    if (vers === null) return;
    ev.preventDefault();
    switchRulesSigsTab(vers);
    var tab = $(vers === 'signatures' ? 'tab-signatures' : 'tab-rules');
    if (tab) tab.focus();
  }

  function bindContactsRulesSignatures() {
    on('btn-contacts-close', 'click', function () {
      toggleModal('contacts-backdrop', false);
    });
    on('contacts-search', 'input', function () {
      loadContactsModal(currentContactFilter());
    });
    on('contact-form', 'submit', function (ev) {
      ev.preventDefault();
      saveContact();
    });
    on('btn-contact-reset', 'click', resetContactForm);
    on('btn-contact-delete', 'click', deleteContact);

    on('btn-rules-sigs-close', 'click', function () {
      toggleModal('rules-sigs-backdrop', false);
    });
    on('tab-rules', 'click', function () {
      switchRulesSigsTab('rules');
    });
    on('tab-signatures', 'click', function () {
      switchRulesSigsTab('signatures');
    });
    on('tab-rules', 'keydown', onRulesSigsTabKey);
    on('tab-signatures', 'keydown', onRulesSigsTabKey);
    on('rule-action-type', 'change', function (ev) {
      showRuleFolderFor(ev.currentTarget.value);
    });
    on('rule-form', 'submit', function (ev) {
      ev.preventDefault();
      saveRule();
    });
    on('btn-rule-reset', 'click', resetRuleForm);
    on('btn-rule-delete', 'click', deleteRule);
    on('signature-form', 'submit', function (ev) {
      ev.preventDefault();
      saveSignature();
    });
    on('btn-sig-reset', 'click', resetSignatureForm);
    on('btn-sig-delete', 'click', deleteSignature);
  }

  // --- Settings and the Kesto bridge ---------------------------------------------

  var TEXT_NO_KESTO_DIR = 'Aucun dossier local sélectionné';
  var TEXT_TOKEN_STORED =
    'Jeton Kesto Cloud enregistré dans le trousseau OS (saisissez un nouveau jeton pour le remplacer).';
  var TEXT_NO_TOKEN = 'Aucun jeton Kesto Cloud enregistré (optionnel si vous utilisez Kesto Cabinet local).';

  function renderSettingsModal() {
    var s = state.settings;
    setField('setting-undo-secs', String(s.undo_send_secs));
    setField('setting-sync-days', String(s.sync_window_days));
    setField('setting-kesto-mode', textOf(s.kesto_mode) || 'auto');
    setField('setting-remote-policy', textOf(s.remote_images_policy) || 'block_all');
    setField('setting-kesto-cloud-token', '');
    renderKestoConfigSection();
    renderSettingsAccounts();
  }

  function renderSettingsAccounts() {
    var entrees = state.accounts
      .filter(function (a) {
        return a && typeof a === 'object';
      })
      .map(function (a) {
        var email = textOf(a.email);
        var nom = textOf(a.display_name) !== '' ? a.display_name : email;
        var li = entityItem(email, nom + ' | ' + (textOf(a.provider_id) || 'imap'), null);
        entityActions(li, 'Retirer', 'btn-inline btn-inline-danger', function (b) {
          removeAccount(a, b);
        });
        return li;
      });
    var ul = $('settings-accounts-list');
    if (!ul) return;
    ul.textContent = '';
    entrees.forEach(function (li) {
      ul.appendChild(li);
    });
  }

  function afterAccountRemoved(removedId) {
    if (state.accounts.length === 0) {
      toggleModal('settings-backdrop', false);
      state.demoMode = false;
      if (onboardFormCtrl) onboardFormCtrl.reset();
      switchAppMode(false);
      return;
    }
    // The views of the removed account have nothing left to show.
    if (state.activeAccountId === removedId) {
      state.view = 'unified';
      state.activeAccountId = null;
      state.activeFolderId = null;
    }
    renderSettingsModal();
    return loadWorkspaceData();
  }

  function removeAccount(account, button) {
    var id = textOf(account.id);
    return runFromButton(button, function () {
      return ipcInvoke('mail_remove_account', { account_id: id, delete_local_cache: true });
    }).then(
      function () {
        showToast('Compte retiré : ' + textOf(account.email));
        return ipcInvoke('mail_list_accounts', {})
          .then(
            function (v) {
              setAccounts(v);
            },
            // The account is gone even though the list could not be read again.
            function (err) {
              showToast('Impossible de recharger les comptes : ' + extractErrorText(err));
              state.accounts = state.accounts.filter(function (a) {
                return !(a && a.id === id);
              });
            }
          )
          .then(function () {
            return afterAccountRemoved(id);
          });
      },
      function (err) {
        showToast('Impossible de retirer le compte : ' + extractErrorText(err));
      }
    );
  }

  function saveSettings() {
    var patch = settingsPatch(
      fieldValue('setting-undo-secs'),
      fieldValue('setting-sync-days'),
      fieldValue('setting-kesto-mode'),
      fieldValue('setting-remote-policy')
    );
    return runFromButton($('btn-settings-save'), function () {
      return ipcInvoke('mail_update_settings', { patch: patch });
    }).then(
      function (answer) {
        var neuf = {};
        var cle;
        for (cle in state.settings) neuf[cle] = state.settings[cle];
        for (cle in patch) neuf[cle] = patch[cle];
        if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
          for (cle in answer) {
            if (cle !== '__proto__') neuf[cle] = answer[cle];
          }
        }
        state.settings = neuf;
        renderSyncFooter();
        toggleModal('settings-backdrop', false);
        showToast('Réglages enregistrés.');
      },
      function (err) {
        showToast('Erreur réglages : ' + extractErrorText(err));
      }
    );
  }

  function renderKestoConfigSection() {
    var dossier = textOf(state.kestoConfig.kesto_local_dir);
    var e = $('setting-kesto-local-dir');
    if (e) {
      e.textContent = dossier !== '' ? dossier : TEXT_NO_KESTO_DIR;
      e.title = dossier;
    }
    setText('setting-kesto-token-status', state.kestoConfig.has_cloud_token === true ? TEXT_TOKEN_STORED : TEXT_NO_TOKEN);
  }

  // Takes the configuration an answer gives; false when it gives none.
  function takeKestoConfig(answer) {
    if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return false;
    state.kestoConfig = {
      kesto_local_dir: textOf(answer.kesto_local_dir),
      has_cloud_token: answer.has_cloud_token === true,
    };
    return true;
  }

  function loadKestoConfig() {
    return ipcInvoke('mail_get_kesto_config', {}).then(
      function (answer) {
        takeKestoConfig(answer);
        renderKestoConfigSection();
      },
      function () {
        renderKestoConfigSection();
      }
    );
  }

  function pickKestoFolder() {
    return runFromButton($('btn-pick-kesto-folder'), function () {
      return ipcInvoke('mail_pick_kesto_folder', {});
    }).then(
      function (answer) {
        var dossier = answer && typeof answer === 'object' ? textOf(answer.kesto_local_dir) : '';
        if (dossier === '') return loadKestoConfig();
        // A cancelled dialog answers the folder already set: nothing was chosen.
        var change = dossier !== state.kestoConfig.kesto_local_dir;
        takeKestoConfig(answer);
        renderKestoConfigSection();
        if (change) showToast('Dossier Kesto Cabinet sélectionné : ' + dossier);
      },
      function (err) {
        showToast('Dossier Kesto Cabinet : ' + extractErrorText(err));
      }
    );
  }

  function saveKestoConfig() {
    var champ = $('setting-kesto-cloud-token');
    var jeton = champ ? String(champ.value).trim() : '';
    var dossier = textOf(state.kestoConfig.kesto_local_dir);
    var args = { kesto_local_dir: dossier !== '' ? dossier : null, kesto_cloud_token: jeton !== '' ? jeton : null };
    return runFromButton($('btn-save-kesto-config'), function () {
      return ipcInvoke('mail_set_kesto_config', args);
    }).then(
      function (answer) {
        takeKestoConfig(answer);
        if (champ) champ.value = '';
        renderKestoConfigSection();
        showToast('Configuration Pont Pellmora Kesto enregistrée.');
      },
      function (err) {
        showToast('Erreur Pont Pellmora Kesto : ' + extractErrorText(err));
      }
    );
  }

  function bindSettings() {
    on('btn-settings-close', 'click', function () {
      toggleModal('settings-backdrop', false);
    });
    on('btn-settings-save', 'click', saveSettings);
    on('btn-pick-kesto-folder', 'click', pickKestoFolder);
    on('btn-save-kesto-config', 'click', saveKestoConfig);
    on('btn-settings-add-account', 'click', function () {
      toggleModal('settings-backdrop', false);
      openAddAccountModal();
    });
  }

  // ==========================================================================
  // Composer and sending
  // ==========================================================================

  // region pure: composeur
  // Tags the editor keeps when HTML is put into it.
  var COMPOSER_ALLOWED_TAGS = ['p', 'br', 'div', 'strong', 'b', 'em', 'i', 'ul', 'ol', 'li', 'blockquote', 'a'];
  var DRAFT_AUTOSAVE_MS = 2500;
  var SUGGEST_DELAY_MS = 120;
  var SUGGEST_LIMIT = 6;
  var SUGGEST_HIDE_MS = 150;
  var UNDO_TICK_MS = 1000;
  var UNDO_FALLBACK_SECS = 5;

  // A piece ending in one address between angle brackets: one at sign with
  // something on each side, no white space and no angle brackets inside.
  var ADRESSE_CHEVRONS = /^([\s\S]*)<([^<>@\s]+@[^<>@\s]+)>$/;

  // "Ann <ANN@X.CH>; bob@y.ch" to address entries; the back end refuses what
  // it cannot use, so nothing more is checked here.
  function parseAddressList(text) {
    var brut = text === undefined || text === null ? '' : String(text);
    var entrees = [];
    brut.split(/[,;]+/).forEach(function (morceau) {
      var p = morceau.trim();
      if (p === '') return;
      var m = ADRESSE_CHEVRONS.exec(p);
      if (m) {
        var nom = m[1].trim().replace(/^["']/, '').replace(/["']$/, '').trim();
        entrees.push({ name: nom, email: m[2].trim().toLowerCase() });
      } else {
        entrees.push({ name: '', email: p.toLowerCase() });
      }
    });
    return entrees;
  }

  // Address entries as the recipient fields show them; a text stays as is.
  function formatAddressList(list) {
    if (typeof list === 'string') return list;
    if (!Array.isArray(list)) return '';
    var morceaux = [];
    list.forEach(function (a) {
      if (typeof a === 'string') {
        if (a !== '') morceaux.push(a);
        return;
      }
      if (!a || typeof a !== 'object' || !a.email) return;
      var email = String(a.email);
      morceaux.push(a.name ? a.name + ' <' + email + '>' : email);
    });
    return morceaux.join(', ');
  }

  function replySubject(subject) {
    var base = subject ? String(subject) : '(Sans objet)';
    return /^re:/i.test(base) ? base : 'Re: ' + base;
  }

  function forwardSubject(subject) {
    var base = subject ? String(subject) : '(Sans objet)';
    return /^tr:/i.test(base) ? base : 'Tr: ' + base;
  }

  // The quoted original of a reply, below two empty lines for the answer.
  function replyQuote(dateText, who, body) {
    var texte = body === undefined || body === null ? '' : String(body);
    return '\n\nLe ' + dateText + ', ' + who + ' a écrit :\n> ' + texte.replace(/\n/g, '\n> ');
  }

  function forwardBody(name, email, body) {
    var texte = body === undefined || body === null ? '' : String(body);
    return '\n\nMessage transféré de ' + (name || '') + ' <' + (email || '') + '> :\n' + texte;
  }

  // Cc of a reply to all: the To then Cc addresses of the message, without
  // the own and the sender's address; repeated addresses stay.
  function replyAllCc(to, cc, ownEmail, senderEmail) {
    var moi = String(ownEmail || '').toLowerCase();
    var lui = String(senderEmail || '').toLowerCase();
    var out = [];
    (Array.isArray(to) ? to : []).concat(Array.isArray(cc) ? cc : []).forEach(function (a) {
      var e = a && a.email ? String(a.email) : '';
      if (e === '') return;
      var l = e.toLowerCase();
      if (l === moi || l === lui) return;
      out.push(e);
    });
    return out.join(', ');
  }

  // The undo delay a send asks for: the stored setting, or 5 when it is not
  // a finite number of at least 0.
  function undoDelayFrom(value) {
    return typeof value === 'number' && isFinite(value) && value >= 0 ? value : UNDO_FALLBACK_SECS;
  }

  function attachmentsTotal(files) {
    var total = 0;
    (Array.isArray(files) ? files : []).forEach(function (f) {
      var n = f ? f.size_bytes : 0;
      if (typeof n === 'number' && isFinite(n)) total += n;
    });
    return total;
  }

  // The recipient being typed: the text after the last comma or semicolon.
  function recipientQuery(value) {
    var v = String(value || '');
    var k = Math.max(v.lastIndexOf(','), v.lastIndexOf(';'));
    return v.slice(k + 1).trim();
  }

  function contactLabel(contact) {
    var c = contact || {};
    return c.display_name ? c.display_name + ' <' + c.email + '>' : String(c.email || '');
  }

  // A chosen suggestion replaces the recipient being typed and leaves the
  // field ready for the next one.
  function valueWithChoice(value, contact) {
    var v = String(value || '');
    var k = Math.max(v.lastIndexOf(','), v.lastIndexOf(';'));
    return (v.slice(0, k + 1) + ' ' + contactLabel(contact)).replace(/^[\s,]+/, '') + ', ';
  }

  // A draft worth keeping has a To recipient, a subject, a text or a file.
  function draftIsEmpty(record) {
    return (
      record.to.length === 0 && record.subject === '' && record.body_text === '' && record.attachments.length === 0
    );
  }

  // The record of mail_queue_send, in its key order, from a draft record.
  function sendRecordFrom(record, undoDelay) {
    return {
      account_id: record.account_id,
      draft_id: record.id,
      to: record.to,
      cc: record.cc,
      bcc: record.bcc,
      subject: record.subject === '' ? '(Sans objet)' : record.subject,
      body_html: record.body_html,
      body_text: record.body_text,
      in_reply_to: record.in_reply_to,
      references: record.references,
      attachments: record.attachments,
      undo_delay_secs: undoDelay,
    };
  }
  // endregion pure: composeur

  // region pure: composeur-html
  // The editor's content as the HTML of drafts and sends: a fixed set of
  // tags, links only to https: and mailto:, and no other attribute.
  function serializeNodeSafe(node) {
    if (!node) return '';
    if (node.nodeType === 3) return escapeHtml(node.nodeValue);
    if (node.nodeType !== 1) return '';
    var tag = String(node.nodeName).toLowerCase();
    if (tag === 'br') return '<br>';
    var dedans = '';
    for (var c = node.firstChild; c; c = c.nextSibling) dedans += serializeNodeSafe(c);
    switch (tag) {
      case 'strong':
      case 'b':
        return '<strong>' + dedans + '</strong>';
      case 'em':
      case 'i':
        return '<em>' + dedans + '</em>';
      case 'ul':
      case 'ol':
      case 'li':
      case 'blockquote':
      case 'p':
        return '<' + tag + '>' + dedans + '</' + tag + '>';
      case 'div':
        if (node.getAttribute('data-pm-signature') === 'true') return '<div data-pm-signature="true">' + dedans + '</div>';
        return '<p>' + dedans + '</p>';
      case 'a': {
        var href = node.getAttribute('href');
        if (href !== null && isSafeLinkHref(href)) {
          return '<a href="' + escapeHtml(href) + '" rel="noopener noreferrer">' + dedans + '</a>';
        }
        return dedans;
      }
      default:
        return dedans;
    }
  }

  function getEditorSafeHtml(editor) {
    var out = '';
    if (!editor) return out;
    for (var c = editor.firstChild; c; c = c.nextSibling) out += serializeNodeSafe(c);
    return out;
  }

  // HTML into the editor: sanitised, parsed as an inert document and imported
  // node by node; no markup is ever assigned.
  function setEditorSafeHtml(editor, html) {
    if (!editor) return;
    while (editor.firstChild) editor.removeChild(editor.firstChild);
    var brut = html === undefined || html === null ? '' : String(html);
    if (brut === '') return;
    var lib = purifyLib();
    var propre;
    if (lib) {
      ensurePurifyHook();
      state.allowSafeDataImgInHook = false;
      propre = lib.sanitize(brut, {
        ALLOWED_TAGS: COMPOSER_ALLOWED_TAGS.slice(),
        ALLOWED_ATTR: ['href', 'rel', 'data-pm-signature'],
        FORBID_TAGS: BASE_FORBID_TAGS.concat(['img']),
        FORBID_ATTR: BASE_FORBID_ATTR.slice(),
      });
    } else {
      propre = '<p>' + escapeHtml(brut).replace(/\n/g, '<br>') + '</p>';
    }
    var inerte = new DOMParser().parseFromString(String(propre), 'text/html');
    var noeuds = Array.prototype.slice.call(inerte.body ? inerte.body.childNodes : []);
    noeuds.forEach(function (n) {
      editor.appendChild(document.importNode(n, true));
    });
  }
  // endregion pure: composeur-html

  // Every opening starts a new composition; answers that belong to an older
  // one (a draft saved while it was replaced, its signatures) leave the new
  // one alone.
  var composerSession = 0;
  var sendInFlight = false;
  var suggestRequestSeq = 0;
  var signatureRequestSeq = 0;
  var savedEditorRange = null;
  // The draft saves of the current composition, one after another.
  var draftSaves = { session: 0, last: Promise.resolve(), draftId: null };

  function composerShown() {
    var fond = $('composer-backdrop');
    return !!fond && !fond.hidden;
  }

  function setFieldValue(id, value) {
    var e = $(id);
    if (e) e.value = value === undefined || value === null ? '' : String(value);
  }

  function fieldValue(id) {
    var e = $(id);
    return e ? String(e.value) : '';
  }

  function collectComposerPayload() {
    var editeur = $('compose-editor');
    var texte = editeur ? editeur.innerText || editeur.textContent || '' : '';
    var signature = fieldValue('compose-signature');
    return {
      id: state.composerDraftId,
      account_id: fieldValue('compose-from'),
      compose_mode: state.composerMode,
      reply_to_message_id: state.composerReplyToId,
      in_reply_to: state.composerInReplyTo,
      references: state.composerReferences.slice(),
      to: parseAddressList(fieldValue('compose-to')),
      cc: parseAddressList(fieldValue('compose-cc')),
      bcc: parseAddressList(fieldValue('compose-bcc')),
      subject: fieldValue('compose-subject').trim(),
      body_html: getEditorSafeHtml(editeur),
      body_text: String(texte).trim(),
      attachments: state.composerFiles.slice(),
      signature_id: signature === '' ? null : signature,
    };
  }

  function setDraftStatus(text) {
    var e = $('compose-draft-status');
    if (e) e.textContent = text;
  }

  // Saves the open composition; answers how it went: "saved" with the draft,
  // "skipped" (drawer hidden or nothing worth keeping) or "failed".
  function saveDraftOutcome(silent) {
    if (!composerShown()) return Promise.resolve({ outcome: 'skipped', draft: null });
    var record = collectComposerPayload();
    if (draftIsEmpty(record)) return Promise.resolve({ outcome: 'skipped', draft: null });
    var session = composerSession;
    if (draftSaves.session !== session) draftSaves = { session: session, last: Promise.resolve(), draftId: null };
    var chaine = draftSaves;
    // After the saves before it, so that a new composition makes one draft
    // and not one per overlapping save.
    var resultat = chaine.last.then(function () {
      if (session === composerSession) record.id = state.composerDraftId;
      else if (chaine.draftId) record.id = chaine.draftId;
      return ipcInvoke('mail_save_draft', record).then(
        function (draft) {
          if (draft && draft.id) chaine.draftId = draft.id;
          if (session === composerSession) {
            if (draft && draft.id) state.composerDraftId = draft.id;
            setDraftStatus('Brouillon enregistré à ' + formatTimeNow());
          }
          if (!silent) {
            showToast('Brouillon enregistré.');
            refreshFoldersAndCounts();
          }
          return { outcome: 'saved', draft: draft || null };
        },
        function (err) {
          if (!silent) showToast('Erreur brouillon : ' + extractErrorText(err));
          return { outcome: 'failed', draft: null };
        }
      );
    });
    chaine.last = resultat;
    return resultat;
  }

  function saveDraftNow(silent) {
    return saveDraftOutcome(silent).then(function (r) {
      return r.draft;
    });
  }

  function cancelDraftAutoSave() {
    if (state.draftTimer !== null) clearTimeout(state.draftTimer);
    state.draftTimer = null;
  }

  function scheduleDraftAutoSave() {
    cancelDraftAutoSave();
    state.draftTimer = setTimeout(function () {
      state.draftTimer = null;
      saveDraftNow(true);
    }, DRAFT_AUTOSAVE_MS);
  }

  // Saves at once what a pending autosave would have saved, before the
  // composition is closed or replaced: the record is collected now, while the
  // drawer still shows it. Nothing pending: nothing saved.
  function flushComposerAutosave() {
    if (state.draftTimer === null) return Promise.resolve(null);
    cancelDraftAutoSave();
    return saveDraftNow(true);
  }

  function hideLinkBar() {
    var barre = $('link-inline-bar');
    if (barre) barre.hidden = true;
    savedEditorRange = null;
  }

  // Hides the drawer without saving: after a send, after an explicit save.
  function hideComposerDrawer() {
    cancelDraftAutoSave();
    hideAutocomplete();
    hideLinkBar();
    var fond = $('composer-backdrop');
    if (fond) fond.hidden = true;
    var el = state.lastFocusEl;
    if (el && typeof el.focus === 'function' && document.contains(el)) el.focus();
  }

  // Fermer, Annuler, the backdrop and Escape: typing the autosave had not yet
  // stored is saved first.
  function closeComposer() {
    if (!composerShown()) return;
    flushComposerAutosave();
    hideComposerDrawer();
  }

  function setGroupShown(groupId, toggleId, shown) {
    var g = $(groupId);
    var t = $(toggleId);
    if (g) g.hidden = !shown;
    if (t) t.setAttribute('aria-expanded', shown ? 'true' : 'false');
  }

  function texteDe(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function openComposer(prefill) {
    if (state.accounts.length === 0) {
      showToast("Connectez d'abord un compte e-mail.");
      return;
    }
    var p = prefill && typeof prefill === 'object' ? prefill : {};
    var remplace = composerShown();
    if (remplace) flushComposerAutosave();
    cancelDraftAutoSave();
    composerSession += 1;
    // Replacing an open composition keeps the element to return to.
    if (!remplace) state.lastFocusEl = document.activeElement;
    state.composerDraftId = p.draftId ? p.draftId : null;
    state.composerMode = p.mode ? p.mode : 'new';
    state.composerReplyToId = p.replyToMessageId ? p.replyToMessageId : null;
    state.composerInReplyTo = p.inReplyTo ? p.inReplyTo : null;
    state.composerReferences = Array.isArray(p.references) ? p.references.slice() : [];
    state.composerFiles = Array.isArray(p.attachments) ? p.attachments.slice() : [];

    var choix = $('compose-from');
    if (choix) {
      while (choix.firstChild) choix.removeChild(choix.firstChild);
      state.accounts.forEach(function (a) {
        var o = document.createElement('option');
        o.value = a.id;
        o.textContent = a.display_name ? a.display_name + ' <' + a.email + '>' : a.email;
        choix.appendChild(o);
      });
      var connu = function (id) {
        return (
          !!id &&
          state.accounts.some(function (a) {
            return a.id === id;
          })
        );
      };
      if (connu(p.accountId)) choix.value = p.accountId;
      else if (connu(state.activeAccountId)) choix.value = state.activeAccountId;
      else if (choix.options.length > 0) choix.selectedIndex = 0;
    }

    var titre = $('composer-title');
    if (titre) titre.textContent = p.title ? String(p.title) : 'Nouveau message';
    setDraftStatus(p.draftId ? 'Brouillon chargé' : '');
    setFieldValue('compose-to', p.to);
    setFieldValue('compose-cc', p.cc);
    setFieldValue('compose-bcc', p.bcc);
    setFieldValue('compose-subject', p.subject);
    // Until this composition's signatures arrive, it has none.
    setFieldValue('compose-signature', '');
    setGroupShown('compose-cc-group', 'btn-toggle-cc', texteDe(p.cc) !== '');
    setGroupShown('compose-bcc-group', 'btn-toggle-bcc', texteDe(p.bcc) !== '');
    hideLinkBar();
    hideAutocomplete();

    var editeur = $('compose-editor');
    var html = texteDe(p.bodyHtml);
    var texte = texteDe(p.bodyText);
    if (html !== '') setEditorSafeHtml(editeur, html);
    else if (texte !== '') setEditorSafeHtml(editeur, '<p>' + escapeHtml(texte).replace(/\n/g, '<br>') + '</p>');
    else setEditorSafeHtml(editeur, '');

    updateAttachmentGauge();
    var fond = $('composer-backdrop');
    if (fond) fond.hidden = false;
    refreshSignatureSelect(choix ? choix.value : null, state.composerMode);
    var cible = texteDe(p.to) !== '' ? editeur : $('compose-to');
    if (cible) cible.focus();
  }

  // ---- Signatures ------------------------------------------------------------

  function refreshSignatureSelect(accountId, mode) {
    signatureRequestSeq += 1;
    var numero = signatureRequestSeq;
    var session = composerSession;
    return ipcInvoke('mail_list_signatures', { account_id: accountId ? accountId : null })
      .then(
        function (v) {
          return liste(v);
        },
        function () {
          return null;
        }
      )
      .then(function (liste_) {
        // A newer request, or another composition, has taken over.
        if (numero !== signatureRequestSeq || session !== composerSession) return;
        if (liste_ !== null) state.signatures = liste_;
        var choix = $('compose-signature');
        if (!choix) return;
        while (choix.firstChild) choix.removeChild(choix.firstChild);
        var aucune = document.createElement('option');
        aucune.value = '';
        aucune.textContent = 'Sans signature';
        choix.appendChild(aucune);
        var defaut = null;
        var reponse = mode === 'reply' || mode === 'reply_all';
        state.signatures.forEach(function (s) {
          if (!s) return;
          var o = document.createElement('option');
          o.value = s.id;
          o.textContent = s.name;
          choix.appendChild(o);
          if (defaut === null && ((reponse && s.is_default_reply) || (mode === 'new' && s.is_default_new))) defaut = s;
        });
        if (defaut) {
          choix.value = defaut.id;
          applySignatureToEditor(defaut.id);
        } else {
          choix.value = '';
        }
      });
  }

  function applySignatureToEditor(id) {
    var editeur = $('compose-editor');
    if (!editeur) return;
    var ancien = editeur.querySelector('[data-pm-signature="true"]');
    if (ancien && ancien.parentNode) ancien.parentNode.removeChild(ancien);
    if (!id) return;
    var sig = null;
    state.signatures.forEach(function (s) {
      if (!sig && s && s.id === id) sig = s;
    });
    if (!sig) return;
    var bloc = document.createElement('div');
    bloc.setAttribute('data-pm-signature', 'true');
    bloc.appendChild(document.createElement('br'));
    texteDe(sig.body_text)
      .split('\n')
      .forEach(function (ligne) {
        var p = document.createElement('p');
        p.textContent = ligne;
        bloc.appendChild(p);
      });
    // In an empty editor the caret would land inside the block, and the
    // text typed there would leave with the next change of signature: an
    // empty paragraph before it takes the typing.
    if (!editeur.firstChild) {
      var ligneVide = document.createElement('p');
      ligneVide.appendChild(document.createElement('br'));
      editeur.appendChild(ligneVide);
    }
    editeur.appendChild(bloc);
  }

  // ---- Attachments -------------------------------------------------------------

  function updateAttachmentGauge() {
    var total = attachmentsTotal(state.composerFiles);
    var depasse = total > MAX_ATTACHMENT_BYTES;
    var barre = $('compose-size-progress');
    if (barre) {
      barre.max = MAX_ATTACHMENT_BYTES;
      barre.value = Math.min(total, MAX_ATTACHMENT_BYTES);
      barre.classList.toggle('size-over-limit', depasse);
    }
    var libelle = $('compose-size-label');
    if (libelle) {
      libelle.textContent = formatBytes(total) + ' / 35 Mo' + (depasse ? ' (limite dépassée)' : '');
      libelle.classList.toggle('size-over-limit', depasse);
    }
    var envoyer = $('btn-compose-send');
    if (envoyer) envoyer.disabled = depasse || sendInFlight;
    var puces = $('composer-files-list');
    if (!puces) return;
    while (puces.firstChild) puces.removeChild(puces.firstChild);
    state.composerFiles.forEach(function (f) {
      var nom = f && f.filename ? String(f.filename) : '';
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'mini-badge mini-badge-btn';
      b.textContent = nom + ' (' + formatBytes(f ? f.size_bytes : 0) + ') ×';
      b.setAttribute('aria-label', 'Retirer la pièce jointe ' + nom);
      b.addEventListener('click', function () {
        var k = state.composerFiles.indexOf(f);
        if (k >= 0) state.composerFiles.splice(k, 1);
        updateAttachmentGauge();
        scheduleDraftAutoSave();
      });
      puces.appendChild(b);
    });
  }

  function pickAttachmentFiles() {
    var bouton = $('btn-compose-pick-files');
    var session = composerSession;
    if (bouton) bouton.disabled = true;
    return ipcInvoke('mail_pick_attachment_files', {}).then(
      function (r) {
        if (bouton) bouton.disabled = false;
        if (session !== composerSession) return;
        liste(r).forEach(function (f) {
          state.composerFiles.push(f);
        });
        updateAttachmentGauge();
        scheduleDraftAutoSave();
      },
      function (err) {
        if (bouton) bouton.disabled = false;
        showToast('Pièces jointes : ' + extractErrorText(err));
      }
    );
  }

  // ---- Sending and the undo countdown ------------------------------------------

  function sendComposerMessage() {
    if (sendInFlight) return Promise.resolve();
    var record = collectComposerPayload();
    if (record.to.length === 0) {
      showToast("Indiquez au moins un destinataire avant l'envoi.");
      var a = $('compose-to');
      if (a) a.focus();
      return Promise.resolve();
    }
    if (attachmentsTotal(record.attachments) > MAX_ATTACHMENT_BYTES) {
      showToast('La taille totale des pièces jointes dépasse 35 Mo.');
      return Promise.resolve();
    }
    var delai = undoDelayFrom(state.settings.undo_send_secs);
    var envoyer = $('btn-compose-send');
    sendInFlight = true;
    if (envoyer) envoyer.disabled = true;
    // The send carries what the autosave would have stored.
    cancelDraftAutoSave();
    var session = composerSession;
    // A save still on its way may be creating this composition's draft: the
    // send names it, so the back end removes it once the message has gone.
    var attente = draftSaves.session === session ? draftSaves.last : Promise.resolve();
    return attente
      .then(function () {
        if (session === composerSession) record.id = state.composerDraftId;
        return ipcInvoke('mail_queue_send', sendRecordFrom(record, delai));
      })
      .then(
        function (item) {
          sendInFlight = false;
          updateAttachmentGauge();
          if (session === composerSession) hideComposerDrawer();
          refreshFoldersAndCounts().then(function () {
            if (state.view === 'outbox' || state.view === 'drafts') loadCurrentList(false);
          });
          if (delai > 0 && item && item.id) startUndoCountdown(item.id, delai);
          else showToast('Message envoyé.');
        },
        function (err) {
          sendInFlight = false;
          updateAttachmentGauge();
          showToast("Impossible d'envoyer : " + extractErrorText(err));
        }
      );
  }

  function undoText(n) {
    return 'Envoi dans ' + n + ' s';
  }

  function hideUndoToast() {
    if (state.undoInterval !== null) clearInterval(state.undoInterval);
    state.undoInterval = null;
    state.undoOutboxId = null;
    var t = $('undo-toast');
    if (t) t.hidden = true;
  }

  function startUndoCountdown(id, seconds) {
    hideUndoToast();
    var n = typeof seconds === 'number' && isFinite(seconds) && seconds !== 0 ? seconds : UNDO_FALLBACK_SECS;
    state.undoRemaining = Math.max(1, Math.floor(n));
    state.undoOutboxId = id;
    var texte = $('undo-toast-text');
    if (texte) texte.textContent = undoText(state.undoRemaining);
    var t = $('undo-toast');
    if (t) t.hidden = false;
    state.undoInterval = setInterval(function () {
      state.undoRemaining -= 1;
      if (state.undoRemaining <= 0) {
        hideUndoToast();
        showToast("Message transmis à la file d'envoi.");
        refreshFoldersAndCounts();
      } else if (texte) {
        texte.textContent = undoText(state.undoRemaining);
      }
    }, UNDO_TICK_MS);
  }

  function cancelPendingOutbox(id) {
    if (!id) return Promise.resolve();
    hideUndoToast();
    return ipcInvoke('mail_cancel_outbox', { outbox_id: id }).then(
      function (r) {
        showToast('Envoi annulé. Brouillon restauré.');
        refreshFoldersAndCounts();
        if (state.view === 'outbox') loadCurrentList(false);
        var d = r && r.restored_draft;
        if (d) {
          // A new composition: the reply links of the sent one stay behind.
          openComposer({
            title: 'Brouillon restauré',
            draftId: d.id,
            accountId: d.account_id,
            to: formatAddressList(liste(d.to)),
            cc: formatAddressList(liste(d.cc)),
            bcc: formatAddressList(liste(d.bcc)),
            subject: texteDe(d.subject),
            bodyHtml: texteDe(d.body_html),
            bodyText: texteDe(d.body_text),
            attachments: liste(d.attachments),
          });
        }
      },
      function (err) {
        showToast("Impossible d'annuler l'envoi : " + extractErrorText(err));
      }
    );
  }

  // ---- Reply, reply to all, forward ----------------------------------------------

  function replyAction(mode) {
    var m = state.selectedDetail;
    if (!m || m.is_outbox) return;
    var corps = m.body_text ? m.body_text : texteDe(m.snippet);
    var base = {
      accountId: m.account_id,
      replyToMessageId: m.id,
    };
    if (mode === 'forward') {
      base.title = 'Transférer';
      base.mode = 'forward';
      base.to = '';
      base.subject = forwardSubject(m.subject);
      base.bodyText = forwardBody(m.from_name, m.from_email, corps);
    } else {
      var quand = m.received_at ? m.received_at : m.sent_at;
      base.title = mode === 'reply-all' ? 'Répondre à tous' : 'Répondre';
      base.mode = mode === 'reply-all' ? 'reply_all' : 'reply';
      base.inReplyTo = m.message_id_hdr ? m.message_id_hdr : null;
      base.to = texteDe(m.from_email);
      base.subject = replySubject(m.subject);
      base.bodyText = replyQuote(formatDateCh(quand, true), m.from_name || texteDe(m.from_email), corps);
      if (mode === 'reply-all') {
        base.cc = replyAllCc(m.to, m.cc, findAccount(m.account_id).email, m.from_email);
      }
    }
    openComposer(base);
  }

  // ---- Recipient suggestions -------------------------------------------------

  function autocompleteList() {
    return $('compose-autocomplete-list');
  }

  function hideAutocomplete() {
    // Answers still on their way are for a list that is gone.
    suggestRequestSeq += 1;
    if (state.acTimer !== null) clearTimeout(state.acTimer);
    state.acTimer = null;
    var l = autocompleteList();
    if (l) {
      l.hidden = true;
      while (l.firstChild) l.removeChild(l.firstChild);
    }
    if (state.acTargetInput) state.acTargetInput.setAttribute('aria-expanded', 'false');
    state.acItems = [];
    state.acActiveIndex = -1;
  }

  function updateAutocompleteActive() {
    var l = autocompleteList();
    if (!l) return;
    var options = l.querySelectorAll('.autocomplete-option');
    for (var k = 0; k < options.length; k++) {
      options[k].setAttribute('aria-selected', k === state.acActiveIndex ? 'true' : 'false');
    }
  }

  function renderAutocomplete(contacts) {
    var l = autocompleteList();
    state.acItems = liste(contacts);
    state.acActiveIndex = state.acItems.length > 0 ? 0 : -1;
    if (!l) return;
    while (l.firstChild) l.removeChild(l.firstChild);
    if (state.acItems.length === 0) {
      l.hidden = true;
      if (state.acTargetInput) state.acTargetInput.setAttribute('aria-expanded', 'false');
      return;
    }
    state.acItems.forEach(function (c, k) {
      var o = document.createElement('li');
      o.className = 'autocomplete-option';
      o.setAttribute('role', 'option');
      o.setAttribute('aria-selected', k === state.acActiveIndex ? 'true' : 'false');
      o.appendChild(document.createTextNode(c && c.display_name ? c.display_name : texteDe(c && c.email)));
      var badge = document.createElement('span');
      badge.className = 'mini-badge';
      badge.textContent = texteDe(c && c.email);
      o.appendChild(document.createTextNode(' '));
      o.appendChild(badge);
      // A press chooses without taking the focus from the field.
      o.addEventListener('mousedown', function (ev) {
        ev.preventDefault();
        applyAutocompleteChoice(c);
      });
      l.appendChild(o);
    });
    l.hidden = false;
    if (state.acTargetInput) state.acTargetInput.setAttribute('aria-expanded', 'true');
  }

  function applyAutocompleteChoice(contact) {
    var champ = state.acTargetInput;
    if (!champ || !contact) return;
    champ.value = valueWithChoice(champ.value, contact);
    hideAutocomplete();
    champ.focus();
    scheduleDraftAutoSave();
  }

  function bindRecipientAutocomplete(fieldId) {
    var champ = $(fieldId);
    if (!champ) return;
    champ.addEventListener('input', function () {
      if (state.acTargetInput && state.acTargetInput !== champ) state.acTargetInput.setAttribute('aria-expanded', 'false');
      state.acTargetInput = champ;
      scheduleDraftAutoSave();
      var requete = recipientQuery(champ.value);
      if (state.acTimer !== null) clearTimeout(state.acTimer);
      state.acTimer = null;
      // Each query is numbered: only the newest one's answer is drawn.
      suggestRequestSeq += 1;
      var numero = suggestRequestSeq;
      if (requete === '') {
        hideAutocomplete();
        return;
      }
      state.acTimer = setTimeout(function () {
        state.acTimer = null;
        ipcInvoke('mail_search_contacts', { query: requete, limit: SUGGEST_LIMIT }).then(
          function (r) {
            if (numero !== suggestRequestSeq) return;
            renderAutocomplete(liste(r));
          },
          function () {
            if (numero === suggestRequestSeq) hideAutocomplete();
          }
        );
      }, SUGGEST_DELAY_MS);
    });
    champ.addEventListener('keydown', function (ev) {
      var l = autocompleteList();
      if (state.acTargetInput !== champ || !l || l.hidden || state.acItems.length === 0) return;
      var n = state.acItems.length;
      if (ev.key === 'ArrowDown' || ev.key === 'Down') {
        ev.preventDefault();
        state.acActiveIndex = (state.acActiveIndex + 1) % n;
        updateAutocompleteActive();
      } else if (ev.key === 'ArrowUp' || ev.key === 'Up') {
        ev.preventDefault();
        state.acActiveIndex = (state.acActiveIndex - 1 + n) % n;
        updateAutocompleteActive();
      } else if (ev.key === 'Enter') {
        // Consumed here; Ctrl or Cmd with Enter still reaches the page's key
        // handler, which then sends with the recipient just taken.
        ev.preventDefault();
        applyAutocompleteChoice(state.acItems[state.acActiveIndex >= 0 ? state.acActiveIndex : 0]);
      } else if (ev.key === 'Escape' || ev.key === 'Esc') {
        ev.preventDefault();
        ev.stopPropagation();
        hideAutocomplete();
      }
    });
    champ.addEventListener('blur', function () {
      setTimeout(function () {
        if (state.acTargetInput === champ && document.activeElement !== champ) hideAutocomplete();
      }, SUGGEST_HIDE_MS);
    });
  }

  // ---- Formatting and links ------------------------------------------------------

  function applyEditorFormat(kind) {
    var editeur = $('compose-editor');
    var commandes = { bold: 'bold', italic: 'italic', list: 'insertUnorderedList' };
    if (editeur && Object.prototype.hasOwnProperty.call(commandes, kind)) {
      editeur.focus();
      try {
        document.execCommand(commandes[kind], false, null);
      } catch (e) {
        // The web view cannot do it here: nothing changes.
      }
    }
    scheduleDraftAutoSave();
  }

  function editorRange() {
    var editeur = $('compose-editor');
    var sel = window.getSelection ? window.getSelection() : null;
    if (!editeur || !sel || sel.rangeCount === 0) return null;
    var r = sel.getRangeAt(0);
    return editeur.contains(r.startContainer) ? r.cloneRange() : null;
  }

  function toggleLinkBar() {
    var barre = $('link-inline-bar');
    if (!barre) return;
    if (!barre.hidden) {
      hideLinkBar();
      return;
    }
    // The caret in the editor, kept while the link fields have the focus.
    savedEditorRange = editorRange();
    barre.hidden = false;
    setFieldValue('link-url-input', 'https://');
    setFieldValue('link-label-input', '');
    var url = $('link-url-input');
    if (url) url.focus();
  }

  function insertLinkInEditor(url, label) {
    if (!isSafeLinkHref(url)) {
      showToast('Indiquez une adresse commençant par https:// ou mailto:.');
      return false;
    }
    var editeur = $('compose-editor');
    if (!editeur) return false;
    var garde = savedEditorRange;
    editeur.focus();
    var sel = window.getSelection ? window.getSelection() : null;
    if (garde && sel) {
      sel.removeAllRanges();
      sel.addRange(garde);
    }
    var lien = document.createElement('a');
    lien.setAttribute('href', url);
    lien.setAttribute('rel', 'noopener noreferrer');
    lien.textContent = label ? label : url;
    var r = editorRange();
    if (r && sel) {
      r.deleteContents();
      r.insertNode(lien);
      var apres = document.createRange();
      apres.setStartAfter(lien);
      apres.collapse(true);
      sel.removeAllRanges();
      sel.addRange(apres);
    } else {
      editeur.appendChild(lien);
    }
    scheduleDraftAutoSave();
    hideLinkBar();
    return true;
  }

  // ---- Wiring ------------------------------------------------------------------

  function bindComposer() {
    function sur(id, type, action) {
      var e = $(id);
      if (e) e.addEventListener(type, action);
    }
    sur('btn-compose', 'click', function () {
      openComposer(null);
    });
    sur('btn-compose-close', 'click', closeComposer);
    sur('btn-compose-cancel', 'click', closeComposer);
    var fond = $('composer-backdrop');
    if (fond) {
      fond.addEventListener('click', function (ev) {
        if (ev.target === fond) closeComposer();
      });
    }
    sur('btn-compose-send', 'click', function () {
      sendComposerMessage();
    });
    sur('btn-compose-draft', 'click', function () {
      var bouton = $('btn-compose-draft');
      var session = composerSession;
      cancelDraftAutoSave();
      if (bouton) bouton.disabled = true;
      saveDraftOutcome(false).then(function (r) {
        if (bouton) bouton.disabled = false;
        // A failed save keeps the text on screen; so does a composition
        // that replaced this one meanwhile.
        if (r.outcome !== 'failed' && session === composerSession) hideComposerDrawer();
      });
    });
    sur('btn-compose-pick-files', 'click', pickAttachmentFiles);
    [
      ['btn-toggle-cc', 'compose-cc-group', 'compose-cc'],
      ['btn-toggle-bcc', 'compose-bcc-group', 'compose-bcc'],
    ].forEach(function (t) {
      sur(t[0], 'click', function () {
        var g = $(t[1]);
        var montrer = !!g && g.hidden;
        setGroupShown(t[1], t[0], montrer);
        var champ = $(t[2]);
        if (montrer && champ) champ.focus();
      });
    });
    ['compose-to', 'compose-cc', 'compose-bcc'].forEach(bindRecipientAutocomplete);
    sur('compose-subject', 'input', scheduleDraftAutoSave);
    sur('compose-editor', 'input', scheduleDraftAutoSave);
    sur('compose-from', 'change', function () {
      refreshSignatureSelect(fieldValue('compose-from'), state.composerMode);
      scheduleDraftAutoSave();
    });
    sur('compose-signature', 'change', function () {
      applySignatureToEditor(fieldValue('compose-signature'));
      scheduleDraftAutoSave();
    });
    [
      ['fmt-bold', 'bold'],
      ['fmt-italic', 'italic'],
      ['fmt-list', 'list'],
    ].forEach(function (f) {
      // The press leaves the focus and the selection in the editor.
      sur(f[0], 'mousedown', function (ev) {
        ev.preventDefault();
      });
      sur(f[0], 'click', function () {
        applyEditorFormat(f[1]);
      });
    });
    sur('fmt-link', 'mousedown', function (ev) {
      ev.preventDefault();
    });
    sur('fmt-link', 'click', toggleLinkBar);
    sur('btn-link-cancel', 'click', hideLinkBar);
    sur('btn-link-insert', 'click', function () {
      insertLinkInEditor(fieldValue('link-url-input').trim(), fieldValue('link-label-input').trim());
    });
    sur('btn-undo-send', 'click', function () {
      cancelPendingOutbox(state.undoOutboxId);
    });
  }

  // ==========================================================================
  // Command palette
  // ==========================================================================

  // The fixed actions, in the order the palette lists them: label, subtitle,
  // group, key hint (the page's own key, shown only) and action.
  var PALETTE_ACTIONS = [
    ['Nouveau message', 'Ouvrir le compositeur', 'Action', 'c', function () {
      openComposer(null);
    }],
    ['Synchroniser tous les comptes', 'Relever les nouveaux messages IMAP', 'Action', 'Ctrl+Shift+R', function () {
      triggerSyncNow();
    }],
    ['Boîte de réception unifiée', 'Afficher tous les comptes', 'Navigation', '', function () {
      navigateToView('unified');
    }],
    ['Messages suivis', 'Filtrer les messages avec étoile', 'Navigation', '', function () {
      navigateToView('starred');
    }],
    ['Brouillons', 'Reprendre un message en cours', 'Navigation', '', function () {
      navigateToView('drafts');
    }],
    ["Boîte d'envoi / Hors-ligne", 'Voir les messages en file', 'Navigation', '', function () {
      navigateToView('outbox');
    }],
    ['Ouvrir les Contacts', "Carnet d'adresses et contacts VIP", 'Outils', '', function () {
      openContactsModal();
    }],
    ['Règles automatiques & Signatures', 'Filtres de réception et signatures HTML', 'Outils', '', function () {
      openRulesSignaturesModal('rules');
    }],
    ['Réglages Pellmora Mail', "Délai d'annulation, cache, Kesto et comptes", 'Outils', '', function () {
      openSettingsModal();
    }],
    ['Ajouter un compte e-mail', 'Pellmora, Infomaniak, Gmail, Outlook, Bluewin, IMAP', 'Compte', '', function () {
      openAddAccountModal();
    }],
    ['Basculer densité Confortable / Compact', "Changer l'espacement de la liste", 'Affichage', '', function () {
      applyDensity(state.settings.density === 'compact' ? 'comfortable' : 'compact', true);
    }],
    ['Envoyer le message actif dans Kesto', 'Classer les pièces jointes comptables', 'Kesto', 't', function () {
      var m = openMessage();
      if (m) sendMessageToKesto(m.id, null);
    }],
    ['Raccourcis clavier', 'Afficher la liste des raccourcis', 'Aide', '?', function () {
      toggleModal('shortcuts-backdrop', true);
    }],
  ];

  function paletteFixedItems() {
    return PALETTE_ACTIONS.map(function (a) {
      return { label: a[0], subtitle: a[1], group: a[2], shortcut: a[3], action: a[4] };
    });
  }

  // A message found by the search. It opens by its id whether or not the list
  // on screen holds it: the search covers every folder and account.
  function paletteMessageItem(hit) {
    var m = hit && typeof hit === 'object' ? hit : {};
    var de = m.from_name ? String(m.from_name) : m.from_email ? String(m.from_email) : '';
    return {
      label: m.subject ? String(m.subject) : '(Sans objet)',
      subtitle: de + ' | ' + formatListTimestamp(m.received_at),
      group: 'Message',
      action: function () {
        selectMessage(m.id, { markRead: true, mobileSwitch: true, row: m });
      },
    };
  }

  // The palette's provider: the fixed actions whose texts contain the query
  // as typed (lower-cased, accents kept), then up to six messages for a query
  // of two characters or more when the page has accounts.
  function paletteItems(query) {
    var q = (query === undefined || query === null ? '' : String(query)).trim().toLowerCase();
    var fixes = paletteFixedItems();
    if (q !== '') {
      fixes = fixes.filter(function (it) {
        return [it.label, it.subtitle, it.group].join(' ').toLowerCase().indexOf(q) >= 0;
      });
    }
    if (q.length < 2 || !hasAccounts()) return fixes;
    return ipcInvoke('mail_search_messages', { query: q, limit: 6, search_slot: 'palette' }).then(
      function (r) {
        var trouves = r && Array.isArray(r.items) ? r.items : [];
        return fixes.concat(trouves.map(paletteMessageItem));
      },
      function () {
        return fixes;
      }
    );
  }

  function initCommandPalette() {
    var palette = window.PellmoraPalette;
    if (!palette || typeof palette.init !== 'function') return;
    palette.init({
      title: 'Palette Pellmora Mail',
      placeholder: 'Rechercher une action, un dossier ou un message...',
      emptyMessage: 'Aucune action ni message trouvé.',
      bindShortcut: true,
      getItems: paletteItems,
    });
  }

  // ==========================================================================
  // Wiring and start-up
  // ==========================================================================

  var onboardFormCtrl = null;
  var addAccountFormCtrl = null;

  function bindCore() {
    var boutons = [
      ['density-comfortable', 'comfortable'],
      ['density-compact', 'compact'],
    ];
    boutons.forEach(function (b) {
      var e = $(b[0]);
      if (e) {
        e.addEventListener('click', function () {
          applyDensity(b[1], true);
        });
      }
    });
    var tabs = document.querySelectorAll('.mobile-tab');
    for (var k = 0; k < tabs.length; k++) {
      tabs[k].addEventListener('click', function (ev) {
        setMobilePane(ev.currentTarget.getAttribute('data-mobile-target'));
      });
    }
    BACKDROPS.forEach(function (id) {
      var fond = $(id);
      if (!fond || id === 'composer-backdrop') return;
      fond.addEventListener('click', function (ev) {
        if (ev.target === fond) toggleModal(id, false);
      });
    });
  }

  function bindEvents() {
    onboardFormCtrl = bindAccountForm('onb', {
      continueBtnId: 'btn-onboard-continue',
      submitBtnId: 'btn-onboard-connect',
      onConnected: completeOnboarding,
    });
    addAccountFormCtrl = bindAccountForm('acc', {
      continueBtnId: 'btn-acc-continue',
      submitBtnId: 'btn-account-save',
      onConnected: completeAddAccount,
    });
    bindAccountModal();
    bindCore();
    bindSidebar();
    bindMessageList();
    bindReader();
    bindComposer();
    bindContactsRulesSignatures();
    bindSettings();
    bindTopBarAndDemo();
    bindKeyboard();
  }

  function boot() {
    // The typeface is asked for now, while the accounts are listed, rather
    // than when the workspace's first text is laid out: otherwise that text is
    // drawn in the fallback face and laid out and painted again once the face
    // is in.
    if (document.fonts && typeof document.fonts.load === 'function') {
      document.fonts.load('14px Geist').catch(function () {});
    }
    bindEvents();
    initCommandPalette();
    subscribeRealtimeEvents();
    return ipcInvoke('mail_list_accounts', {}).then(
      function (comptes) {
        setAccounts(comptes);
        if (state.accounts.length === 0) {
          switchAppMode(false);
          return;
        }
        return loadWorkspaceData();
      },
      function () {
        state.accounts = [];
        state.demoMode = false;
        switchAppMode(false);
      }
    );
  }

  boot();
})();
