// Quorvel's browser extension: hands links to the desktop program through its
// native messaging helper (quorvel-browser-host). One script for Chromium's
// service worker and Firefox's background page.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;

const HOST_NAME = 'org.quorvel.browser_host';
const MENU_ID = 'quorvel-download';
// The hub and its mirror; their /resolve/ links are files of a repository.
const HUB_HOSTS = ['huggingface.co', 'hf-mirror.com'];

// Links of downloads given back to the browser, which are not taken again.
const givenBack = new Set();

function text(name) {
  return api.i18n.getMessage(name) || name;
}

function notify(message) {
  api.notifications.create({
    type: 'basic',
    iconUrl: api.runtime.getURL('icons/quorvel-48.png'),
    title: text('notice_title'),
    message,
  }).catch(() => {});
}

function isHubFile(link) {
  let url;
  try {
    url = new URL(link);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return false;
  const host = url.hostname.toLowerCase();
  const onHub = HUB_HOSTS.some((hub) => host === hub || host === `www.${hub}`);
  return onHub && url.pathname.includes('/resolve/');
}

const ERRORS = {
  no_host: 'error_no_host',
  not_running: 'error_not_running',
  no_answer: 'error_no_answer',
  refused: 'error_refused',
  no_links: 'error_no_links',
};

// Sends `links` to the program. The answer is the helper's: {ok: true, sent, refused}
// or {ok: false, error}; a helper that cannot be started is {ok: false, error: 'no_host'}.
async function handOver(links) {
  try {
    const reply = await api.runtime.sendNativeMessage(HOST_NAME, { links });
    return reply && typeof reply === 'object' ? reply : { ok: false, error: 'no_answer' };
  } catch {
    return { ok: false, error: 'no_host' };
  }
}

async function handOverAndTell(links) {
  const reply = await handOver(links);
  if (!reply.ok) notify(text(ERRORS[reply.error] ?? 'error_other'));
  return reply;
}

// The context menu's 用 Quorvel 下载.
async function onMenuClicked(info) {
  if (info.menuItemId !== MENU_ID || !info.linkUrl) return null;
  return handOverAndTell([info.linkUrl]);
}

// With the option on, a download of a model file from the hub or the mirror is
// cancelled and its link handed over; when that fails the browser downloads it
// after all, so a click is never lost.
async function onDownloadCreated(item) {
  const link = item.url;
  if (givenBack.delete(link) || !isHubFile(link)) return null;
  const { takeOver } = await api.storage.local.get({ takeOver: false });
  if (!takeOver) return null;
  try {
    await api.downloads.cancel(item.id);
  } catch {
    // A small file may be whole already: the program fetches it instead.
    await api.downloads.removeFile(item.id).catch(() => {});
  }
  await api.downloads.erase({ id: item.id }).catch(() => {});
  const reply = await handOver([link]);
  if (!reply.ok) {
    givenBack.add(link);
    notify(text('download_returned'));
    await api.downloads.download({ url: link });
  }
  return reply;
}

api.runtime.onInstalled.addListener(() => {
  api.contextMenus.create({
    id: MENU_ID,
    title: text('menu_download'),
    contexts: ['link'],
    targetUrlPatterns: ['http://*/*', 'https://*/*'],
  });
});
api.contextMenus.onClicked.addListener(onMenuClicked);
api.downloads.onCreated.addListener(onDownloadCreated);
