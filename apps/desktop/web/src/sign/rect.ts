export interface PageBox {
  x: number;
  y: number;
  width: number;
  height: number;
}
export type Position = 'topLeft' | 'topCenter' | 'topRight' | 'bottomLeft' | 'bottomCenter' | 'bottomRight';
export const POSITIONS: readonly Position[] = [
  'topLeft', 'topCenter', 'topRight', 'bottomLeft', 'bottomCenter', 'bottomRight',
];

export const BOX_WIDTH = 240;
export const BOX_HEIGHT = 60;
export const MARGIN = 36;

// The signature box in PDF units of the page box (origin at the lower left), or null when it does not fit.
export function signatureRect(page: PageBox, position: Position): PageBox | null {
  if (page.width < BOX_WIDTH + 2 * MARGIN || page.height < BOX_HEIGHT + 2 * MARGIN) return null;
  let x = position.endsWith('Left')
    ? page.x + MARGIN
    : position.endsWith('Right')
      ? page.x + page.width - MARGIN - BOX_WIDTH
      : page.x + (page.width - BOX_WIDTH) / 2;
  let y = position.startsWith('bottom') ? page.y + MARGIN : page.y + page.height - MARGIN - BOX_HEIGHT;
  x = Math.max(x, 0);
  y = Math.max(y, 0);
  if (x + BOX_WIDTH > page.x + page.width || y + BOX_HEIGHT > page.y + page.height) return null;
  return { x, y, width: BOX_WIDTH, height: BOX_HEIGHT };
}

// Where the preview draws the box, in percent of the page.
export function previewPlacement(page: PageBox, rect: PageBox) {
  return {
    left: ((rect.x - page.x) / page.width) * 100,
    bottom: ((rect.y - page.y) / page.height) * 100,
    width: (BOX_WIDTH / page.width) * 100,
    height: (BOX_HEIGHT / page.height) * 100,
  };
}

export const baseName = (name: string) => name.replace(/\.pdf$/i, '');

// Last page first, then the others in order.
export function pageOrder(count: number): number[] {
  if (count < 1) return [];
  return [count, ...Array.from({ length: count - 1 }, (_, i) => i + 1)];
}

export const signerUpper = (name: string) => name.toLocaleUpperCase('es');
