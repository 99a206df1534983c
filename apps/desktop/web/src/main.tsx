import { createRoot } from 'react-dom/client';
import { App } from './App';
import { shellBridge } from './bridge';
import { requestShow } from './menu';
import { createStores } from './stores';
import { followTheme } from './theme';
import './index.css';

const bridge = shellBridge();
const stores = createStores();
followTheme(document.documentElement, stores.theme, window.matchMedia('(prefers-color-scheme: dark)'));
createRoot(document.getElementById('root')!).render(<App bridge={bridge} stores={stores} />);
requestShow(bridge);
