// Command palette shared by the pages: a keyboard-first search box over
// actions and items, shown as a modal dialog holding a combobox field that
// controls a listbox. Every node is created with text content only, so no item
// text is ever read as markup. What it lists comes from the page through
// PellmoraPalette.init; only the answer to the newest refresh reaches the
// screen, and none after a close.
(function (w) {
  'use strict';

  var d = w.document;
  var SVG = 'http://www.w3.org/2000/svg';
  // The built-in filter stops at this many matches.
  var MAX_RESULTS = 40;

  var DEFAUTS = {
    title: 'Palette de commande',
    placeholder: 'Rechercher une action ou un element...',
    emptyMessage: 'Aucun resultat.',
  };
  var HINTS = 'Fleches : naviguer | Entree : ouvrir | Echap : fermer';

  var options = lireOptions({});
  var initialise = false;
  var ouverte = false;
  var affiches = [];
  var actif = -1;
  var sequence = 0;
  var opener = null;
  var el = null;
  var touchesGlobales = null;

  function texte(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function texteOption(v, defaut) {
    var t = typeof v === 'string' ? v : texte(v);
    return t === '' ? defaut : t;
  }

  function lireOptions(o) {
    return {
      title: texteOption(o.title, DEFAUTS.title),
      placeholder: texteOption(o.placeholder, DEFAUTS.placeholder),
      emptyMessage: texteOption(o.emptyMessage, DEFAUTS.emptyMessage),
      items: Array.isArray(o.items) ? o.items : [],
      getItems: typeof o.getItems === 'function' ? o.getItems : null,
      search: typeof o.search === 'function' ? o.search : null,
      onSelect: typeof o.onSelect === 'function' ? o.onSelect : null,
      bindShortcut: o.bindShortcut !== false,
    };
  }

  // --- Reading an item -------------------------------------------------------

  function champ(item, noms) {
    if (!item || typeof item !== 'object') return '';
    for (var k = 0; k < noms.length; k++) {
      var t = texte(item[noms[k]]);
      if (t !== '') return t;
    }
    return '';
  }

  function libelle(item) {
    return champ(item, ['label', 'title', 'name']);
  }

  function sousTitre(item) {
    return champ(item, ['subtitle', 'description']);
  }

  function groupe(item) {
    return champ(item, ['group', 'category', 'badge']);
  }

  function raccourci(item) {
    return champ(item, ['shortcut', 'kbd']);
  }

  // --- Built-in filter -------------------------------------------------------

  function normaliser(v) {
    return texte(v)
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .toLowerCase()
      .trim();
  }

  function filtrer(items, requete) {
    var q = normaliser(requete);
    if (q === '') return items.slice(0, MAX_RESULTS);
    var mots = q.split(/\s+/);
    var retenus = [];
    for (var k = 0; k < items.length && retenus.length < MAX_RESULTS; k++) {
      var it = items[k];
      var mots_cles = it && typeof it === 'object' ? it.keywords : undefined;
      var cible = normaliser([libelle(it), sousTitre(it), groupe(it), texte(mots_cles)].join(' '));
      var tous = true;
      for (var m = 0; m < mots.length && tous; m++) tous = cible.indexOf(mots[m]) >= 0;
      if (tous) retenus.push(it);
    }
    return retenus;
  }

  // --- Dialog elements -------------------------------------------------------

  function creer(tag, classe, id) {
    var e = d.createElement(tag);
    if (classe) e.className = classe;
    if (id) e.id = id;
    return e;
  }

  function icone() {
    var svg = d.createElementNS(SVG, 'svg');
    var attrs = {
      class: 'pm-palette-icon',
      width: '18',
      height: '18',
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': '1.75',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
    };
    for (var a in attrs) svg.setAttribute(a, attrs[a]);
    var cercle = d.createElementNS(SVG, 'circle');
    cercle.setAttribute('cx', '11');
    cercle.setAttribute('cy', '11');
    cercle.setAttribute('r', '7');
    var trait = d.createElementNS(SVG, 'line');
    trait.setAttribute('x1', '20');
    trait.setAttribute('y1', '20');
    trait.setAttribute('x2', '16.2');
    trait.setAttribute('y2', '16.2');
    svg.appendChild(cercle);
    svg.appendChild(trait);
    return svg;
  }

  function construire() {
    var fond = creer('div', 'pm-palette-backdrop', 'pm-command-palette');
    fond.hidden = true;

    var dialogue = creer('div', 'pm-palette-dialog');
    dialogue.setAttribute('role', 'dialog');
    dialogue.setAttribute('aria-modal', 'true');
    dialogue.setAttribute('aria-labelledby', 'pm-palette-title');

    var titre = creer('h2', 'sr-only', 'pm-palette-title');

    var entete = creer('div', 'pm-palette-header');
    var etiquette = creer('label', 'sr-only');
    etiquette.htmlFor = 'pm-palette-input';
    var champSaisie = creer('input', 'pm-palette-input', 'pm-palette-input');
    champSaisie.type = 'text';
    champSaisie.setAttribute('autocomplete', 'off');
    champSaisie.setAttribute('spellcheck', 'false');
    champSaisie.setAttribute('role', 'combobox');
    champSaisie.setAttribute('aria-autocomplete', 'list');
    champSaisie.setAttribute('aria-expanded', 'false');
    champSaisie.setAttribute('aria-controls', 'pm-palette-listbox');
    var fermer = creer('button', 'pm-palette-close');
    fermer.type = 'button';
    fermer.setAttribute('aria-label', 'Fermer la palette de commande');
    fermer.textContent = 'Echap';
    entete.appendChild(icone());
    entete.appendChild(etiquette);
    entete.appendChild(champSaisie);
    entete.appendChild(fermer);

    var liste = creer('ul', 'pm-palette-list', 'pm-palette-listbox');
    liste.setAttribute('role', 'listbox');
    liste.setAttribute('aria-label', 'Resultats de commande');

    var vide = creer('div', 'pm-palette-empty');
    vide.hidden = true;

    var statut = creer('div', 'sr-only');
    statut.setAttribute('role', 'status');
    statut.setAttribute('aria-live', 'polite');

    var pied = creer('div', 'pm-palette-footer');
    var aides = creer('span', 'pm-palette-hints');
    aides.textContent = HINTS;
    var compte = creer('span', 'tabular-nums');
    pied.appendChild(aides);
    pied.appendChild(compte);

    dialogue.appendChild(titre);
    dialogue.appendChild(entete);
    dialogue.appendChild(liste);
    dialogue.appendChild(vide);
    dialogue.appendChild(statut);
    dialogue.appendChild(pied);
    fond.appendChild(dialogue);
    d.body.appendChild(fond);

    champSaisie.addEventListener('keydown', toucheChamp);
    champSaisie.addEventListener('input', rafraichir);
    fermer.addEventListener('keydown', toucheFermer);
    fermer.addEventListener('click', close);
    fond.addEventListener('mousedown', function (e) {
      if (e.target === fond) {
        close();
      } else if (e.target !== champSaisie && e.target !== fermer) {
        // A press elsewhere in the dialog leaves the focus in the field.
        e.preventDefault();
      }
    });

    return {
      fond: fond,
      titre: titre,
      etiquette: etiquette,
      champ: champSaisie,
      fermer: fermer,
      liste: liste,
      vide: vide,
      statut: statut,
      compte: compte,
    };
  }

  function elements() {
    if (!el || !d.contains(el.fond)) el = construire();
    return el;
  }

  // --- Rendering and the active option ----------------------------------------

  function compteTexte(n) {
    return n + (n > 1 ? ' resultats' : ' resultat');
  }

  function option(item, index) {
    var li = creer('li', 'pm-palette-option', 'pm-palette-opt-' + index);
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', index === 0 ? 'true' : 'false');
    var principal = creer('div', 'pm-palette-option-main');
    var lib = creer('span', 'pm-palette-option-label');
    lib.textContent = libelle(item);
    principal.appendChild(lib);
    var sous = sousTitre(item);
    if (sous !== '') {
      var s = creer('span', 'pm-palette-option-sub');
      s.textContent = sous;
      principal.appendChild(s);
    }
    li.appendChild(principal);
    var grp = groupe(item);
    var kbd = raccourci(item);
    if (grp !== '' || kbd !== '') {
      var meta = creer('div', 'pm-palette-option-meta');
      if (grp !== '') {
        var badge = creer('span', 'pm-palette-badge');
        badge.textContent = grp;
        meta.appendChild(badge);
      }
      if (kbd !== '') {
        var cap = creer('kbd', 'pm-palette-kbd');
        cap.textContent = kbd;
        meta.appendChild(cap);
      }
      li.appendChild(meta);
    }
    li.addEventListener('mouseenter', function () {
      activer(index);
    });
    li.addEventListener('mousedown', function (e) {
      if (e.button !== 0) return;
      e.preventDefault();
      executer(index);
    });
    return li;
  }

  function afficher(items) {
    var e = elements();
    affiches = items;
    actif = -1;
    while (e.liste.firstChild) e.liste.removeChild(e.liste.firstChild);
    if (items.length === 0) {
      e.liste.hidden = true;
      e.vide.textContent = options.emptyMessage;
      e.vide.hidden = false;
      e.compte.textContent = compteTexte(0);
      e.statut.textContent = options.emptyMessage;
      e.champ.removeAttribute('aria-activedescendant');
      return;
    }
    for (var k = 0; k < items.length; k++) e.liste.appendChild(option(items[k], k));
    e.liste.hidden = false;
    e.vide.hidden = true;
    e.compte.textContent = compteTexte(items.length);
    e.statut.textContent = compteTexte(items.length);
    activer(0);
  }

  function activer(index) {
    var e = elements();
    var opts = e.liste.querySelectorAll('.pm-palette-option');
    if (opts.length === 0) {
      actif = -1;
      e.champ.removeAttribute('aria-activedescendant');
      return;
    }
    if (index < 0) index = opts.length - 1;
    if (index >= opts.length) index = 0;
    for (var k = 0; k < opts.length; k++) opts[k].setAttribute('aria-selected', k === index ? 'true' : 'false');
    actif = index;
    e.champ.setAttribute('aria-activedescendant', opts[index].id);
    if (typeof opts[index].scrollIntoView === 'function') opts[index].scrollIntoView({ block: 'nearest' });
  }

  function executer(index) {
    if (index < 0 || index >= affiches.length) return;
    var item = affiches[index];
    // Closed first, so the action finds the focus already given back.
    close();
    var propre = item && typeof item === 'object' ? item : null;
    var noms = ['onSelect', 'action', 'run'];
    for (var k = 0; propre && k < noms.length; k++) {
      if (typeof propre[noms[k]] === 'function') {
        propre[noms[k]](item);
        return;
      }
    }
    if (options.onSelect) options.onSelect(item);
  }

  // --- Refresh -------------------------------------------------------------------

  function rafraichir() {
    var e = elements();
    var numero = ++sequence;
    var requete = e.champ.value;
    var fournisseur = options.getItems || options.search;
    if (!fournisseur) {
      afficher(filtrer(options.items, requete));
      return;
    }
    var courant = function () {
      return numero === sequence && ouverte;
    };
    Promise.resolve()
      .then(function () {
        return fournisseur(requete);
      })
      .then(
        function (res) {
          if (courant()) afficher(Array.isArray(res) ? res : []);
        },
        function () {
          if (courant()) afficher([]);
        }
      );
  }

  // --- Keys ----------------------------------------------------------------------

  function toucheChamp(e) {
    var n = affiches.length;
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        activer(actif < 0 ? 0 : actif + 1);
        break;
      case 'ArrowUp':
        e.preventDefault();
        activer(actif < 0 ? 0 : actif - 1);
        break;
      case 'Home':
      case 'End':
        if (n === 0) return;
        e.preventDefault();
        activer(e.key === 'Home' ? 0 : n - 1);
        break;
      case 'Enter':
        if (e.isComposing || actif < 0 || actif >= n) return;
        e.preventDefault();
        executer(actif);
        break;
      case 'Escape':
        e.preventDefault();
        close();
        break;
      case 'Tab':
        e.preventDefault();
        elements().fermer.focus();
        break;
    }
  }

  function toucheFermer(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      elements().champ.focus();
    }
  }

  function toucheDocument(e) {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && typeof e.key === 'string' && e.key.toLowerCase() === 'k') {
      e.preventDefault();
      if (ouverte) close();
      else open();
    } else if (e.key === 'Escape' && ouverte) {
      e.preventDefault();
      close();
    }
  }

  // --- The three members ------------------------------------------------------

  function init(opts) {
    options = lireOptions(opts && typeof opts === 'object' ? opts : {});
    var e = elements();
    e.titre.textContent = options.title;
    e.etiquette.textContent = options.placeholder;
    e.champ.placeholder = options.placeholder;
    e.vide.textContent = options.emptyMessage;
    if (options.bindShortcut && !touchesGlobales) {
      touchesGlobales = toucheDocument;
      d.addEventListener('keydown', touchesGlobales);
    }
    initialise = true;
  }

  function open(initialQuery) {
    if (!initialise) init({});
    var e = elements();
    // Opening again while open keeps the element that had the focus first.
    if (!ouverte) opener = d.activeElement;
    ouverte = true;
    e.fond.hidden = false;
    e.champ.setAttribute('aria-expanded', 'true');
    e.champ.value = typeof initialQuery === 'string' ? initialQuery : '';
    rafraichir();
    e.champ.focus();
  }

  function close() {
    if (!ouverte) return;
    var e = elements();
    ouverte = false;
    sequence++;
    e.fond.hidden = true;
    e.champ.setAttribute('aria-expanded', 'false');
    e.champ.removeAttribute('aria-activedescendant');
    var retour = opener;
    opener = null;
    if (retour && !e.fond.contains(retour) && typeof retour.focus === 'function' && d.contains(retour)) retour.focus();
    // With no opener to go back to, the focus must not stay in the hidden dialog.
    if (e.fond.contains(d.activeElement) && typeof d.activeElement.blur === 'function') d.activeElement.blur();
  }

  w.PellmoraPalette = Object.freeze({ init: init, open: open, close: close });
})(window);
